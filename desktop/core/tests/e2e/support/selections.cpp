/*
 * Runs a small clipboard manager for the tests on a thread and X connection of its own, and
 * answers questions about selection owners and processes. A SAVE_TARGETS request starts a chain of
 * events: on_request notes it and asks the clipboard's owner for TARGETS, on_notify turns that
 * list into one MULTIPLE conversion and then collects the answers, and finish_save replies and
 * takes CLIPBOARD. From then on on_request serves the saved content. Test threads share only the
 * saved content and the count with the worker, under a mutex; the stop flag and a pipe end the
 * worker.
 */
#include "e2e/support/selections.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vesk_test {
namespace {

// One target of the saved clipboard, kept with its type and format so it can be handed out again
// just as it was received.
struct SavedTarget {
    Atom target = 0;
    Atom type = 0;
    int format = 8;
    std::string bytes;  // format 32 items as longs, as Xlib hands them
};

// Reads and deletes a whole property; nothing when it does not exist.
std::optional<SavedTarget> take_property(Display* d, Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 4-byte units, so 1 << 24 reads up to 64 MiB. Type 0 means the
    // property does not exist, and even then Xlib may have allocated a buffer to free.
    if (XGetWindowProperty(d, w, property, 0, 1L << 24, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success ||
        type == 0) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib hands format 32 items over as longs, 8 bytes each on 64-bit Linux: 3 atoms fill 24
    // bytes there, not 12.
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    // The target stays 0 here because a property does not say which target it answers; on_notify
    // fills it in from the MULTIPLE pairs.
    SavedTarget out{0, type, format, std::string(reinterpret_cast<const char*>(data), items * unit)};
    XFree(data);
    return out;
}

// Copies instead of casting, so the string's buffer needs no particular alignment; bytes short of
// a whole long at the end are dropped.
std::vector<long> longs_of(const std::string& bytes) {
    std::vector<long> out(bytes.size() / sizeof(long));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(long));
    return out;
}

}  // namespace

struct TestClipboardManager::Impl {
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, manager = 0, save_targets = 0, targets = 0, multiple = 0, atom_pair = 0, timestamp = 0,
         utf8 = 0, incr = 0, targets_property = 0, multiple_property = 0;
    // The destructor writes a byte to wake[1] so that the poll in loop(), which watches wake[0],
    // returns at once.
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::thread thread;

    // Guards saves and saved, which test threads read while the worker changes them. The atoms are
    // fixed before the thread starts, and pending is touched by the worker alone, so neither needs
    // the lock.
    mutable std::mutex mutex;
    int saves = 0;
    std::vector<SavedTarget> saved;

    // The save request being worked on.
    struct Pending {
        Window requestor = 0;
        Atom property = 0;
        Time time = 0;
    };
    // Set from the accepted SAVE_TARGETS request until finish_save. A second save request arriving
    // meanwhile is refused, as there is room for one requestor only.
    std::optional<Pending> pending;

    // Tells a requestor how its conversion ended; property 0 (None) means it was refused. The data
    // must already be on the property, because the requestor reads it on this event.
    void reply(Window requestor, Atom selection, Atom target, Atom property, Time time) {
        XEvent e{};
        e.xselection.type = SelectionNotify;
        e.xselection.display = display;
        e.xselection.requestor = requestor;
        e.xselection.selection = selection;
        e.xselection.target = target;
        e.xselection.property = property;
        e.xselection.time = time;
        XSendEvent(display, requestor, False, NoEventMask, &e);
    }

    // Needs pending to be set, which on_notify checks before it gets here. Pending is emptied
    // first, so the next save request can be accepted whatever the result. The count rises after
    // saved was replaced, so a test that sees the new count also finds the new content.
    void finish_save(bool ok) {
        const Pending p = *std::exchange(pending, std::nullopt);
        reply(p.requestor, manager, save_targets, ok ? p.property : 0, p.time);
        if (!ok) return;
        // Ours from now on: the saved content outlives the program that had it.
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        std::lock_guard lock(mutex);
        ++saves;
    }

    void on_request(const XSelectionRequestEvent& r) {
        // Older clients may send no property; ICCCM then has the target's atom serve as the
        // property name.
        const Atom property = r.property ? r.property : r.target;
        // No reply goes out yet: the requestor hears from finish_save once the content has been
        // fetched, which takes two more round trips with the clipboard's owner.
        if (r.selection == manager && r.target == save_targets && !pending) {
            pending = Pending{r.requestor, r.property, r.time};
            XConvertSelection(display, clipboard, targets, targets_property, window, CurrentTime);
            return;
        }
        if (r.selection == clipboard && r.owner == window) {
            std::lock_guard lock(mutex);
            if (r.target == targets) {
                std::vector<long> list{static_cast<long>(targets)};
                for (const auto& s : saved) list.push_back(static_cast<long>(s.target));
                XChangeProperty(display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply(r.requestor, r.selection, r.target, property, r.time);
                return;
            }
            for (const auto& s : saved) {
                if (s.target != r.target) continue;
                // The reverse of take_property's sizing, as XChangeProperty counts items, not
                // bytes: 24 bytes of format 32 are 3 items where a long has 8 bytes.
                const int unit = s.format == 32 ? sizeof(long) : s.format == 16 ? sizeof(short) : 1;
                XChangeProperty(display, r.requestor, property, s.type, s.format, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(s.bytes.data()),
                                static_cast<int>(s.bytes.size() / unit));
                reply(r.requestor, r.selection, r.target, property, r.time);
                return;
            }
        }
        // Whatever was not served above is refused, so the requestor does not wait for an answer
        // that never comes.
        reply(r.requestor, r.selection, r.target, 0, r.time);
    }

    // Handles both answers of a save, told apart by their target: first the TARGETS list, then the
    // MULTIPLE result. Answers that come with no save pending are ignored.
    void on_notify(const XSelectionEvent& n) {
        if (n.requestor != window || n.selection != clipboard || !pending) return;
        if (n.target == targets) {
            auto list = n.property ? take_property(display, window, targets_property) : std::nullopt;
            if (!list || list->format != 32) return finish_save(false);
            std::vector<long> pairs;
            int index = 0;
            for (long a : longs_of(list->bytes)) {
                const auto atom = static_cast<Atom>(a);
                // These belong to the protocol and are not content to keep.
                if (atom == targets || atom == multiple || atom == timestamp || atom == save_targets) continue;
                // Each target gets a property of its own, so the answers do not overwrite one
                // another. A list of TARGETS, UTF8_STRING, STRING gives the pairs UTF8_STRING with
                // ..._0 and STRING with ..._1.
                const std::string name = "VESK_TEST_MANAGER_" + std::to_string(index++);
                pairs.push_back(a);
                pairs.push_back(static_cast<long>(XInternAtom(display, name.c_str(), False)));
            }
            if (pairs.empty()) return finish_save(false);
            // The pairs must be on the property before the conversion is requested, since the
            // clipboard's owner reads from there what to convert and where to put it.
            XChangeProperty(display, window, multiple_property, atom_pair, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
            XConvertSelection(display, clipboard, multiple, multiple_property, window, CurrentTime);
            return;
        }
        if (n.target == multiple) {
            auto answered = n.property ? take_property(display, window, multiple_property) : std::nullopt;
            if (!answered || answered->format != 32) return finish_save(false);
            const auto pairs = longs_of(answered->bytes);
            std::vector<SavedTarget> got;
            for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
                // The owner sets a pair's property to None when it could not convert that target;
                // such a target is left out and the rest of the save goes on.
                if (pairs[i + 1] == 0) continue;
                auto data = take_property(display, window, static_cast<Atom>(pairs[i + 1]));
                if (!data || data->type == incr) continue;
                data->target = static_cast<Atom>(pairs[i]);
                got.push_back(std::move(*data));
            }
            {
                // The lock ends with this block because finish_save takes the same mutex, which
                // cannot be locked twice by one thread.
                std::lock_guard lock(mutex);
                saved = std::move(got);
            }
            finish_save(true);
        }
    }

    void loop() {
        const int x_fd = ConnectionNumber(display);
        while (!stop) {
            // Empties Xlib's own queue before polling: events already read into it no longer make
            // the socket readable.
            while (XPending(display) > 0) {
                XEvent e;
                XNextEvent(display, &e);
                if (e.type == SelectionRequest) on_request(e.xselectionrequest);
                if (e.type == SelectionNotify) on_notify(e.xselection);
            }
            XFlush(display);
            // Sleeps until the server or the destructor has something, and for 200 ms at most,
            // after which the queue and the stop flag are looked at again.
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            ::poll(fds, 2, 200);
        }
    }
};

std::unique_ptr<TestClipboardManager> TestClipboardManager::start(std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(nullptr);
    if (!impl->display) {
        error = "cannot open the display";
        return nullptr;
    }
    Display* d = impl->display;
    impl->clipboard = XInternAtom(d, "CLIPBOARD", False);
    impl->manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    impl->save_targets = XInternAtom(d, "SAVE_TARGETS", False);
    impl->targets = XInternAtom(d, "TARGETS", False);
    impl->multiple = XInternAtom(d, "MULTIPLE", False);
    impl->atom_pair = XInternAtom(d, "ATOM_PAIR", False);
    impl->timestamp = XInternAtom(d, "TIMESTAMP", False);
    impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
    impl->incr = XInternAtom(d, "INCR", False);
    impl->targets_property = XInternAtom(d, "VESK_TEST_MANAGER_TARGETS", False);
    impl->multiple_property = XInternAtom(d, "VESK_TEST_MANAGER_MULTIPLE", False);
    if (XGetSelectionOwner(d, impl->manager) != 0) {
        error = "another clipboard manager runs";
        XCloseDisplay(d);
        return nullptr;
    }
    impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, impl->manager, impl->window, CurrentTime);
    // XSetSelectionOwner reports no failure itself, so the owner is read back to see whether the
    // claim held.
    if (XGetSelectionOwner(d, impl->manager) != impl->window || ::pipe(impl->wake) != 0) {
        error = "cannot own CLIPBOARD_MANAGER";
        XCloseDisplay(d);
        return nullptr;
    }
    XSync(d, False);
    // The Impl stays at its heap address when the unique_ptr moves, so this pointer holds until
    // the destructor has joined the thread. From here until that join only the worker uses the
    // connection.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->loop(); });
    return std::unique_ptr<TestClipboardManager>(new TestClipboardManager(std::move(impl)));
}

TestClipboardManager::TestClipboardManager(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

TestClipboardManager::~TestClipboardManager() {
    // The flag is set before the byte is written, so the woken loop sees it. The display and the
    // pipe are closed only after the join, as the loop uses both.
    m_impl->stop = true;
    (void)!::write(m_impl->wake[1], "x", 1);
    m_impl->thread.join();
    XCloseDisplay(m_impl->display);
    ::close(m_impl->wake[0]);
    ::close(m_impl->wake[1]);
}

int TestClipboardManager::saves() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->saves;
}

std::optional<std::string> TestClipboardManager::saved_text() const {
    std::lock_guard lock(m_impl->mutex);
    for (const auto& s : m_impl->saved)
        if (s.target == m_impl->utf8) return s.bytes;
    return std::nullopt;
}

std::optional<pid_t> selection_owner_pid(const std::string& selection) {
    // A connection of its own, so this can be called while the manager's thread is using the other
    // one.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    std::optional<pid_t> pid;
    const Window owner = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
    if (owner != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // A property of another type than CARDINAL, or a missing one, also returns Success but
        // with no items, hence the check for exactly one.
        if (XGetWindowProperty(d, owner, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data && items == 1)
            pid = static_cast<pid_t>(*reinterpret_cast<const long*>(data));
        if (data) XFree(data);
    }
    XCloseDisplay(d);
    return pid;
}

bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled. A zombie
    // passes that test, so its state is read as well.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which ends with the last ')'.
    const auto end = line.rfind(')');
    // In "42 (my prog) S 1" the last ')' is at 11 and the state at 13. If the process vanished
    // before the read, the line is empty and the answer is false.
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

}  // namespace vesk_test
