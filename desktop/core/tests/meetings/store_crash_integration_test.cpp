// A process killed at any moment while it writes a meeting's journal and
// the server-delete queue leaves both readable and complete.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meetings/store.h"
#include "support/temp_dir.h"

namespace {

namespace store = vesk_lib::meetings::store;
namespace uploader = vesk_lib::meetings::uploader;
using store::Entry;

constexpr const char* k_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// The child's endless work: journal lines, queued deletes (each reported on
// the pipe once it returned) and now and then a rewrite of the queue that
// keeps every id.
[[noreturn]] void write_until_killed(const std::filesystem::path& root, int round, int report_fd) {
    auto index = store::open_index(root / k_id);
    if (!index) _exit(2);
    for (int i = 0;; ++i) {
        const Entry line{Entry::Warn{.t_ms = static_cast<std::uint64_t>(i), .what = "round " + std::to_string(round)}};
        if (!store::append_entry(*index, line)) _exit(3);
        const std::string id = std::to_string(round) + "-" + std::to_string(i);
        if (!uploader::append_server_delete(root, id)) _exit(4);
        const std::string ack = id + "\n";
        if (::write(report_fd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) _exit(5);
        if (i % 4 == 3) {
            auto taken = uploader::take_server_deletes(root);
            if (!taken || !uploader::rewrite_server_deletes(root, *taken, *taken)) _exit(6);
        }
    }
}

// Reads the child's reports into `text` until a whole line has come (`until_line`)
// or the pipe ends.
void read_reports(int fd, std::string& text, bool until_line) {
    char buffer[4096];
    while (!until_line || text.find('\n') == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Every whole line of the reports.
std::vector<std::string> whole_lines(const std::string& text) {
    std::vector<std::string> ids;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        ids.push_back(text.substr(start, end - start));
    return ids;
}

TEST(MeetingStoreCrash, AKilledWriterLosesNothingItAcknowledged) {
    vesk_test::TempDir root;
    std::filesystem::create_directories(root / k_id);
    {
        auto index = store::open_index(root / k_id);
        ASSERT_TRUE(index.has_value());
        ASSERT_TRUE(store::append_entry(*index, Entry{Entry::Meta{.t_ms = 1, .title = "Crash"}}).has_value());
    }
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay_us(500, 6000);
    std::multiset<std::string> acknowledged;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            write_until_killed(root.path(), round, fds[1]);
        }
        ::close(fds[1]);
        // Once the writer is under way, it dies at a random point of its work.
        std::string reports;
        read_reports(fds[0], reports, true);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
        read_reports(fds[0], reports, false);
        for (std::string& id : whole_lines(reports)) acknowledged.insert(std::move(id));
        ::close(fds[0]);

        // The meeting still reads and lists, and the next append continues it.
        const auto listed = store::list_meetings(root.path(), std::nullopt);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].title, "Crash");
        {
            auto index = store::open_index(root / k_id);
            ASSERT_TRUE(index.has_value()) << index.error();
            const Entry marker{Entry::Warn{.t_ms = 0, .what = "after " + std::to_string(round)}};
            ASSERT_TRUE(store::append_entry(*index, marker).has_value());
            const auto entries = store::read_index(root / k_id);
            ASSERT_TRUE(entries.has_value());
            EXPECT_EQ(entries->back(), marker);
        }
        // No acknowledged delete went missing, torn line or half-done rewrite.
        const auto queued = uploader::take_server_deletes(root.path());
        ASSERT_TRUE(queued.has_value()) << queued.error();
        const std::multiset<std::string> in_queue(queued->begin(), queued->end());
        for (const std::string& id : acknowledged) ASSERT_TRUE(in_queue.contains(id)) << id;
    }
    // Every writer got under way before it was killed.
    EXPECT_GE(acknowledged.size(), 50u);
}

}  // namespace
