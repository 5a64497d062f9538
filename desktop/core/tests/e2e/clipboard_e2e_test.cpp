// The X11 clipboard against another X client: what we write is what xclip
// reads in each target, what xclip offers is what we read, large contents
// go through INCR both ways, and an owner that never answers costs a read
// its time-out and nothing more. What we hold outlives us, by the
// clipboard manager or a holder process, and a put-back never replaces a
// newer copy.
//
// Run inside a private test desktop: scripts/with-desktop ctest -L e2e.
// Without a display, or without xclip, every test is skipped.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/support/selections.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_selection_holder.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using vesk::platform::Clipboard;
using vesk::platform::ClipboardContent;
using vesk::platform::ClipboardImage;
using vesk::platform::PutBack;
using vesk::platform::PutBackOutcome;
using vesk::platform::X11Selection;

const std::string k_text = "Grüße, naïve café — 東京";

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; answers its standard output, bytes as they came.
std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return {"", -1};
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// What xclip reads from the selection ("clipboard" or "primary") in one target.
std::string xclip_read(const std::string& target, const std::string& selection = "clipboard") {
    return run("xclip -selection " + selection + " -o -t " + shell_quote(target) + " 2>/dev/null").first;
}

using vesk_test::eventually;

ClipboardContent text(std::string t) { return ClipboardContent{.text = std::move(t)}; }

struct SelectionCase {
    X11Selection selection;
    const char* xclip_name;  // as xclip -selection names it
    const char* x_name;      // the selection's atom
};
const SelectionCase k_selections[] = {{X11Selection::Clipboard, "clipboard", "CLIPBOARD"},
                                      {X11Selection::Primary, "primary", "PRIMARY"}};

#ifdef VESK_BINARY
// The holder is the application binary, run with its flag.
std::vector<std::string> holder_command() { return {VESK_BINARY, vesk::platform::k_selection_holder_flag}; }
#endif

// The error a read answered, or a marker when it answered a value.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
    return result ? std::string("<a value>") : result.error();
}

// A 2 × 2 RGBA PNG made by Python's own zlib, so the decoder is checked
// against an encoder that is not ours: opaque red, half-transparent green,
// fully transparent blue, opaque white.
constexpr const char* k_make_png = R"(import struct, sys, zlib
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
rows = b"\x00" + bytes([255, 0, 0, 255, 0, 255, 0, 128]) + b"\x00" + bytes([0, 0, 255, 0, 255, 255, 255, 255])
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
)";

const ClipboardImage k_python_png_pixels{
    2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 255}};

class X11ClipboardE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display; run through scripts/with-desktop";
        if (run("command -v xclip >/dev/null 2>&1").second != 0) GTEST_SKIP() << "xclip is missing";
        clipboard = vesk::platform::make_x11_clipboard();
        if (!clipboard) GTEST_SKIP() << "the X display cannot be opened";
    }
    void TearDown() override {
        // Taking the selection back ends the xclip that still serves it.
        if (clipboard) (void)clipboard->write_text("");
        if (watcher) XCloseDisplay(watcher);
    }

    std::filesystem::path file_with(const std::string& name, const std::string& bytes) {
        const auto path = temp / name;
        vesk_test::write_file(path, bytes);
        return path;
    }

    // Makes xclip the owner, offering the file's bytes in one target, and
    // waits until it is. xclip serves the selection from a child process
    // until another client takes it; the parent may return before the
    // child has taken the selection, and the child must not keep our pipe
    // open.
    void xclip_offer(const std::filesystem::path& file, const std::string& target,
                     const std::string& selection = "clipboard") {
        const std::string atom = selection == "primary" ? "PRIMARY" : "CLIPBOARD";
        const Window before = owner(atom);
        ASSERT_EQ(run("xclip -selection " + selection + " -i -t " + shell_quote(target) + " " +
                      shell_quote(file.string()) + " >/dev/null 2>&1")
                      .second,
                  0);
        // However long a busy machine takes to start xclip's server.
        ASSERT_TRUE(eventually([&] { return owner(atom) != before; }, std::chrono::seconds(60)))
            << "xclip did not take the " << selection << " in a minute";
    }

    Window owner(const std::string& selection = "CLIPBOARD") {
        if (!watcher) watcher = XOpenDisplay(nullptr);
        return XGetSelectionOwner(watcher, XInternAtom(watcher, selection.c_str(), False));
    }

    // A connection that owns the selection and never reads its events, as
    // a hung program would; closed by the caller.
    static Display* hung_owner_of(const char* selection) {
        Display* hung = XOpenDisplay(nullptr);
        if (!hung) return nullptr;
        const Window window = XCreateSimpleWindow(hung, DefaultRootWindow(hung), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(hung, XInternAtom(hung, selection, False), window, CurrentTime);
        XSync(hung, False);
        return hung;
    }

    // Our content is now served by a process of its own, not this one.
    void expect_held_elsewhere(const SelectionCase& s) {
        const auto holder = vesk_test::selection_owner_pid(s.x_name);
        ASSERT_TRUE(holder) << "nobody names itself as the " << s.x_name << " owner";
        EXPECT_NE(*holder, ::getpid());
        EXPECT_TRUE(vesk_test::process_alive(*holder));
    }

    vesk_test::TempDir temp;
    std::shared_ptr<Clipboard> clipboard;
    Display* watcher = nullptr;
};

TEST_F(X11ClipboardE2E, TextWeWriteReadsBackInEveryTextTarget) {
    ASSERT_TRUE(clipboard->write_text(k_text));
    struct Case {
        const char* target;
        std::string expected;
    };
    const Case cases[] = {
        {"UTF8_STRING", k_text},
        {"text/plain;charset=utf-8", k_text},
        {"TEXT", k_text},
        // Latin-1 keeps ü, ß, ï and é; the dash and the Japanese have no place in it.
        {"STRING", "Gr\xfc\xdf" "e, na\xefve caf\xe9 ? ??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(xclip_read(c.target), c.expected);
    }
    const std::string targets = xclip_read("TARGETS");
    for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING"})
        EXPECT_NE(targets.find(t), std::string::npos) << t << " missing from " << targets;
    EXPECT_EQ(targets.find("image/png"), std::string::npos);

    // Our own content reads back without asking the server's other clients.
    EXPECT_EQ(clipboard->read_text(), k_text);
    EXPECT_FALSE(clipboard->read_files());
    EXPECT_FALSE(clipboard->read_image());
}

TEST_F(X11ClipboardE2E, TextAnotherProgramOffersIsRead) {
    struct Case {
        const char* target;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"UTF8_STRING", k_text, k_text},
        {"STRING", "caf\xe9 na\xefve", "café naïve"},
        {"text/plain;charset=utf-8", "line one\nline two", "line one\nline two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        xclip_offer(file_with("offer.txt", c.bytes), c.target);
        EXPECT_EQ(clipboard->read_text(), c.expected);
        // The same content has no file list or image.
        EXPECT_EQ(error_of(clipboard->read_files()), vesk::platform::k_x11_clipboard_no_format);
        EXPECT_EQ(error_of(clipboard->read_image()), vesk::platform::k_x11_clipboard_no_format);
    }
}

TEST_F(X11ClipboardE2E, AnotherProgramTakingTheClipboardReplacesOurContent) {
    ASSERT_TRUE(clipboard->write_text("ours"));
    xclip_offer(file_with("theirs.txt", "theirs"), "UTF8_STRING");
    EXPECT_EQ(clipboard->read_text(), "theirs");
    ASSERT_TRUE(clipboard->write_text("ours again"));
    EXPECT_EQ(xclip_read("UTF8_STRING"), "ours again");
}

TEST_F(X11ClipboardE2E, LargeTextTravelsByIncrBothWays) {
    // Several times the largest single property we write, with a
    // multi-byte character across every chunk border somewhere.
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += fmt::format("{} Grüße 東京 ", i);

    ASSERT_TRUE(clipboard->write_text(big));
    const std::string read_by_xclip = xclip_read("UTF8_STRING");
    EXPECT_EQ(read_by_xclip.size(), big.size());
    EXPECT_TRUE(read_by_xclip == big);

    const std::string theirs = big + " (theirs)";
    xclip_offer(file_with("big.txt", theirs), "UTF8_STRING");
    auto got = clipboard->read_text();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), theirs.size());
    EXPECT_TRUE(*got == theirs);
}

TEST_F(X11ClipboardE2E, FileListsGoAsUriListsBothWays) {
    const std::vector<std::string> paths = {"/tmp/a b.txt", "/home/user/Grüße/report#1.pdf", "/srv/50%.wav"};
    ASSERT_TRUE(clipboard->write_files(paths));
    EXPECT_EQ(xclip_read("text/uri-list"),
              "file:///tmp/a%20b.txt\r\nfile:///home/user/Gr%C3%BC%C3%9Fe/report%231.pdf\r\nfile:///srv/50%25.wav\r\n");
    EXPECT_EQ(xclip_read(vesk::platform::k_x11_gnome_files_target),
              "copy\nfile:///tmp/a%20b.txt\nfile:///home/user/Gr%C3%BC%C3%9Fe/report%231.pdf\nfile:///srv/50%25.wav");
    EXPECT_EQ(clipboard->read_files(), paths);
    EXPECT_FALSE(clipboard->read_text());

    struct Case {
        const char* target;
        std::string bytes;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"text/uri-list", "# a comment\r\nfile:///tmp/a%20b.txt\r\nhttps://example.invalid/x\r\nfile://localhost/etc/hosts\r\n",
         {"/tmp/a b.txt", "/etc/hosts"}},
        {vesk::platform::k_x11_gnome_files_target, "cut\nfile:///home/user/Gr%C3%BC%C3%9Fe", {"/home/user/Grüße"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        xclip_offer(file_with("files.txt", c.bytes), c.target);
        EXPECT_EQ(clipboard->read_files(), c.expected);
    }

    // A list without one local file is no file list.
    xclip_offer(file_with("remote.txt", "https://example.invalid/x\r\n"), "text/uri-list");
    EXPECT_EQ(error_of(clipboard->read_files()), vesk::platform::k_x11_clipboard_no_format);
}

TEST_F(X11ClipboardE2E, ImagesGoAsPngBothWays) {
    const auto foreign = temp / "python.png";
    vesk_test::write_file(temp / "make_png.py", k_make_png);
    ASSERT_EQ(run("/usr/bin/python3 " + shell_quote((temp / "make_png.py").string()) + " " +
                  shell_quote(foreign.string()))
                  .second,
              0);
    xclip_offer(foreign, "image/png");
    EXPECT_EQ(clipboard->read_image(), k_python_png_pixels);
    EXPECT_FALSE(clipboard->read_text());

    // Ours goes out as PNG: xclip carries it to a file and back, and every
    // pixel, partly transparent ones included, survives.
    ClipboardImage picture{3, 2, {}};
    for (int i = 0; i < 6; ++i) {
        picture.rgba.insert(picture.rgba.end(), {static_cast<std::uint8_t>(40 * i), static_cast<std::uint8_t>(200 - 30 * i),
                                                 static_cast<std::uint8_t>(7 * i), static_cast<std::uint8_t>(255 - 50 * i)});
    }
    ASSERT_TRUE(clipboard->write_image(picture));
    EXPECT_NE(xclip_read("TARGETS").find("image/png"), std::string::npos);
    const std::string png = xclip_read("image/png");
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    xclip_offer(file_with("ours.png", png), "image/png");
    EXPECT_EQ(clipboard->read_image(), picture);

    // Pixels that do not match the size are refused before anything changes hands.
    EXPECT_EQ(error_of(clipboard->write_image(ClipboardImage{2, 2, {1, 2, 3}})),
              vesk::platform::k_x11_clipboard_conversion);
}

TEST_F(X11ClipboardE2E, OtherFormatsAndAnEmptyClipboardReadAsAbsent) {
    xclip_offer(file_with("page.html", "<b>bold</b>"), "text/html");
    EXPECT_EQ(error_of(clipboard->read_text()), vesk::platform::k_x11_clipboard_no_format);
    EXPECT_EQ(error_of(clipboard->read_files()), vesk::platform::k_x11_clipboard_no_format);
    EXPECT_EQ(error_of(clipboard->read_image()), vesk::platform::k_x11_clipboard_no_format);

    // An empty text is a text.
    ASSERT_TRUE(clipboard->write_text(""));
    EXPECT_EQ(xclip_read("UTF8_STRING"), "");
    EXPECT_EQ(clipboard->read_text(), "");
}

TEST_F(X11ClipboardE2E, AnOwnerThatNeverAnswersEndsTheReadWithAnError) {
    Display* hung = hung_owner_of("CLIPBOARD");
    ASSERT_NE(hung, nullptr);

    auto got = clipboard->read_text();
    ASSERT_FALSE(got);
    EXPECT_EQ(error_of(got).rfind(vesk::platform::k_x11_clipboard_unknown_prefix, 0), 0u) << got.error();

    // The clipboard still works once the hung owner is gone.
    XCloseDisplay(hung);
    ASSERT_TRUE(clipboard->write_text("after"));
    EXPECT_EQ(xclip_read("UTF8_STRING"), "after");
}

TEST_F(X11ClipboardE2E, AClipboardManagerSavesWhatWeHoldWhenWeHandItOver) {
    std::string error;
    auto manager = vesk_test::TestClipboardManager::start(error);
    ASSERT_TRUE(manager) << error;
    // No holder here: only the manager can keep the text.
    ASSERT_TRUE(clipboard->write_text(k_text));
    clipboard->hand_over();
    EXPECT_EQ(manager->saves(), 1);
    EXPECT_EQ(manager->saved_text(), k_text);

    clipboard.reset();
    EXPECT_EQ(xclip_read("UTF8_STRING"), k_text);
}

#ifdef VESK_BINARY

TEST_F(X11ClipboardE2E, WithoutAClipboardManagerAHolderKeepsWhatWeHeldAndEndsAtTheNextCopy) {
    // Past the largest single property, so the holder serves it by INCR.
    std::string big;
    for (int i = 0; big.size() < 600 * 1024; ++i) big += fmt::format("{} Grüße 東京 ", i);
    // A descriptor the holder must not inherit, as it must not keep the
    // application's single-instance socket.
    const auto marker = temp / "inherited-marker";
    vesk_test::write_file(marker, "x");
    const int marker_fd = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(marker_fd, 0);

    for (const auto& s : k_selections) {
        SCOPED_TRACE(s.x_name);
        auto ours = vesk::platform::make_x11_clipboard({.selection = s.selection, .holder_command = holder_command()});
        ASSERT_TRUE(ours);
        ASSERT_TRUE(ours->write_text(big));
        ours->hand_over();
        expect_held_elsewhere(s);
        const pid_t holder = vesk_test::selection_owner_pid(s.x_name).value_or(-1);
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec))
            EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec), marker) << "the holder inherited " << fd.path();

        ours.reset();  // our window and connection go, as at exit
        const std::string read = xclip_read("UTF8_STRING", s.xclip_name);
        EXPECT_EQ(read.size(), big.size());
        EXPECT_TRUE(read == big);

        xclip_offer(file_with("next.txt", "the next copy"), "UTF8_STRING", s.xclip_name);
        EXPECT_TRUE(eventually([&] { return !vesk_test::process_alive(holder); })) << "the holder outlived its content";
    }
    ::close(marker_fd);
}

TEST_F(X11ClipboardE2E, AClipboardManagerThatNeverAnswersLeavesTheContentToAHolder) {
    Display* hung = hung_owner_of("CLIPBOARD_MANAGER");
    ASSERT_NE(hung, nullptr);

    auto ours = vesk::platform::make_x11_clipboard({.holder_command = holder_command()});
    ASSERT_TRUE(ours->write_text(k_text));
    ours->hand_over();
    expect_held_elsewhere(k_selections[0]);
    ours.reset();
    EXPECT_EQ(xclip_read("UTF8_STRING"), k_text);
    XCloseDisplay(hung);
}

TEST_F(X11ClipboardE2E, PuttingBackLeavesANewerCopyAndOtherwiseHandsTheContentToAHolder) {
    for (const auto& s : k_selections) {
        SCOPED_TRACE(s.x_name);
        auto ours = vesk::platform::make_x11_clipboard({.selection = s.selection, .holder_command = holder_command()});
        ASSERT_TRUE(ours);

        ASSERT_TRUE(ours->write_text("our paste"));
        xclip_offer(file_with("newer.txt", "a newer copy"), "UTF8_STRING", s.xclip_name);
        EXPECT_EQ(ours->put_back(text("the user's words"), PutBack::UnlessTaken), PutBackOutcome::Skipped);
        EXPECT_EQ(xclip_read("UTF8_STRING", s.xclip_name), "a newer copy");

        ASSERT_TRUE(ours->write_text("our paste"));
        EXPECT_EQ(ours->put_back(text("the user's words"), PutBack::UnlessTaken), PutBackOutcome::Written);
        expect_held_elsewhere(s);
        ours.reset();
        EXPECT_EQ(xclip_read("UTF8_STRING", s.xclip_name), "the user's words");
    }
}

#endif

TEST_F(X11ClipboardE2E, PuttingBackWithoutAHolderTakesTheSelectionHereOrLeavesItEmpty) {
    for (const auto& s : k_selections) {
        SCOPED_TRACE(s.x_name);
        auto ours = vesk::platform::make_x11_clipboard({.selection = s.selection});
        ASSERT_TRUE(ours);
        ASSERT_TRUE(ours->write_text("our paste"));
        xclip_offer(file_with("newer.txt", "a newer copy"), "UTF8_STRING", s.xclip_name);
        EXPECT_EQ(ours->put_back(text("the user's words"), PutBack::UnlessTaken), PutBackOutcome::Skipped);
        // Always: whoever owns it now.
        EXPECT_EQ(ours->put_back(text("the user's words"), PutBack::Anyway), PutBackOutcome::Written);
        EXPECT_EQ(vesk_test::selection_owner_pid(s.x_name), ::getpid());
        EXPECT_EQ(xclip_read("UTF8_STRING", s.xclip_name), "the user's words");

        // No content: the selection goes back to having no owner.
        EXPECT_EQ(ours->put_back(std::nullopt, PutBack::UnlessTaken), PutBackOutcome::Written);
        EXPECT_EQ(owner(s.x_name), static_cast<Window>(None));
    }
}

}  // namespace
