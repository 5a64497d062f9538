// A program that crashes on purpose with the panic hook installed, for the
// crash tests: panic_child <data dir> <how>; "start" only starts, turning a
// crash record left in the folder into its event, and exits. Reporting is switched on and the
// queue loaded from the data folder, as start-up does, and SIGABRT first gets
// a handler of its own that leaves the file "previous-handler" behind, so the
// tests see that the hook hands the crash on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>

#include "config/app_config.h"
#include "config/settings.h"
#include "config/store.h"
#include "feedback/diagnostics_queue.h"
#include "reporting/diagnostics_switch.h"
#include "feedback/panic_hook.h"
#include "logging.h"
#include "util/thread_entry.h"
#include "util/thread_name.h"

namespace {

std::string g_previous_marker;

void previous_abort_handler(int signal) {
    const int fd = ::open(g_previous_marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::close(fd);
    ::signal(signal, SIG_DFL);
}

}  // namespace

namespace vesk_test {

[[gnu::noinline]] void crash_by_abort() { std::abort(); }

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void crash_by_null_write() {
    // Both the pointer and the target are volatile, so the optimiser can
    // neither prove the store hits null nor drop it.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

[[gnu::noinline]] void crash_on_named_thread() {
    std::thread(vesk_lib::threads::guarded_entry([] {
        vesk_lib::threads::name_this_thread("crasher");
        throw std::runtime_error("disk on fire");
    })).join();
}

[[gnu::noinline]] void crash_on_unnamed_thread() {
    std::thread(vesk_lib::threads::guarded_entry([] { throw 42; })).join();
}

[[gnu::noinline]] void crash_by_double_free() {
    // With a second thread alive the allocator locks its arena for a free,
    // and still holds that lock when it finds the corruption and aborts.
    std::thread([] {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
    // A block too big for the per-thread cache, with a neighbour so that it
    // does not merge into the free top of the heap.
    void* volatile block = std::malloc(4000);
    void* volatile neighbour = std::malloc(4000);
    (void)neighbour;
    std::free(block);
    std::free(block);
    // Keeps the last free from becoming a jump, which would take this
    // function's frame off the stack.
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] void crash_holding_queue_lock() {
    vesk_lib::diagnostics::QueueLock lock;
    std::abort();
}

}  // namespace vesk_test

int main(int argc, char** argv) {
    using namespace vesk_lib;
    if (argc != 3) return 2;
    const std::filesystem::path data_dir = argv[1];
    const std::string_view how = argv[2];
    log::shutdown();

    g_previous_marker = (data_dir / "previous-handler").string();
    ::signal(SIGABRT, previous_abort_handler);

    auto store = config::open_app_db_or_recover((data_dir / "config.db").string(), "config");
    if (!config::set_value(store.conn, config::k_key_error_reports, "true")) return 3;
    diagnostics::apply_error_reports_setting(store.conn);
    {
        diagnostics::QueueLock lock;
        diagnostics::load_queue(lock, data_dir);
    }
    diagnostics::install_panic_hook(data_dir);
    // As the start-up does: a crash record the last run left becomes its event.
    diagnostics::record_previous_crash(data_dir);
    if (how == "start") return 0;

    if (how == "abort") vesk_test::crash_by_abort();
    if (how == "null-write") vesk_test::crash_by_null_write();
    if (how == "named-thread") vesk_test::crash_on_named_thread();
    if (how == "unnamed-thread") vesk_test::crash_on_unnamed_thread();
    if (how == "double-free") vesk_test::crash_by_double_free();
    if (how == "holding-queue-lock") vesk_test::crash_holding_queue_lock();
    std::fprintf(stderr, "no crash named %s\n", argv[2]);
    return 4;
}
