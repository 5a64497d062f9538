/*
 * Reads and serves one X selection from a private window, with one background thread doing the X
 * work. Reads, writes and hand-overs become a Job that is queued, wakes the thread through an
 * eventfd and blocks the caller until its promise is set. The thread alternates between X events,
 * queued jobs and deadlines, so it goes on serving other programs while a read or a hand-over
 * waits. Content is kept as an immutable shared Owned, which callers and the thread can hold at
 * once. hand_over() passes the content to a clipboard manager or, failing that, to a separate
 * holder process.
 */
#include "platform/linux/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging.h"
#include "util/clock.h"
#include "util/percent.h"
#include "platform/linux/png_image.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_selection_holder.h"

namespace vesk::platform {
namespace {

namespace log = vesk_lib::log;
namespace clk = vesk_lib::clock;

constexpr std::string_view k_clipboard_log_target = "vesk::platform::x11_clipboard";

// How long a read waits for the owner's next answer; each INCR chunk that
// arrives renews it, so a large transfer is not cut off while it flows.
constexpr std::int64_t k_read_timeout_ms = 1000;
// An outgoing INCR transfer whose requestor has stopped reading is dropped
// after this long, so a vanished reader does not pin the data.
constexpr std::int64_t k_transfer_stale_ms = 5000;
// Largest piece written into one property; anything larger goes by INCR.
constexpr std::size_t k_max_chunk_bytes = 256 * 1024;
// Longest wait in poll() while a read, a hand-over or a transfer is in
// flight, so their deadlines are looked at even when nothing happens.
constexpr int k_poll_cap_ms = 250;
// 32-bit units asked for per XGetWindowProperty call.
constexpr long k_property_piece_longs = 1L << 20;
// Decoded images above this many bytes are refused rather than allocated.
constexpr std::uint64_t k_max_image_bytes = 1ULL << 31;
// How long hand_over() waits for the clipboard manager to save our
// content; a manager that takes longer is treated as absent.
constexpr std::int64_t k_manager_wait_ms = 2000;

std::string unknown_error(std::string_view cause) { return std::string(k_x11_clipboard_unknown_prefix) + std::string(cause); }


// ---- formats ---------------------------------------------------------------

enum class Format { Files, Text, Image };

// What we offer while we own the selection; immutable once made, so
// transfers in flight keep the content they started with.
struct Owned {
    // Tells which of the fields below are filled: text for Text, files for Files, image and png
    // for Image.
    Format format = Format::Text;
    std::string text;
    std::vector<std::string> files;
    // The raw pixels answer our own read_image() without a round trip through PNG.
    ClipboardImage image;
    // Encoded before the content reaches the clipboard thread, so a request for image/png costs
    // that thread a copy and no compression.
    std::string png;
};

// Indexes into both k_atom_names and the interned Atoms array. A new entry goes before a_count and
// needs its name at the same position in k_atom_names.
enum AtomIndex : std::size_t {
    a_clipboard,
    a_targets,
    a_timestamp,
    a_incr,
    a_utf8_string,
    a_text,
    a_text_plain_utf8,
    a_uri_list,
    a_gnome_files,
    a_image_png,
    a_clipboard_manager,
    a_save_targets,
    a_multiple,
    a_atom_pair,
    a_net_wm_pid,
    // Three separate properties on our own window, so that the atom in a PropertyNotify tells an
    // incoming chunk from a timestamp probe or the saved target list.
    a_selection_property,
    a_time_property,
    a_save_property,
    a_count,
};

// Must follow the order of AtomIndex. Too many names do not compile, but one too few leaves a null
// pointer at the end, which would then be handed to XInternAtoms().
constexpr std::array<const char*, a_count> k_atom_names = {
    "CLIPBOARD",
    "TARGETS",
    "TIMESTAMP",
    "INCR",
    "UTF8_STRING",
    "TEXT",
    "text/plain;charset=utf-8",
    "text/uri-list",
    k_x11_gnome_files_target,
    "image/png",
    "CLIPBOARD_MANAGER",
    "SAVE_TARGETS",
    "MULTIPLE",
    "ATOM_PAIR",
    "_NET_WM_PID",
    // Our own properties: where conversions land, the timestamp probe, and
    // the targets we ask the clipboard manager to save.
    "VESK_CLIPBOARD_TRANSFER",
    "VESK_CLIPBOARD_TIME",
    "VESK_CLIPBOARD_SAVE",
};

using Atoms = std::array<Atom, a_count>;

// The targets a read tries, best first.
std::vector<Atom> read_targets(const Atoms& atoms, Format format) {
    switch (format) {
        case Format::Files: return {atoms[a_uri_list], atoms[a_gnome_files]};
        // STRING is Latin-1 and loses other characters, so it comes after the two UTF-8 targets.
        // TEXT is last because its owner picks the encoding, and read_text() may not be able to
        // use it.
        case Format::Text: return {atoms[a_utf8_string], atoms[a_text_plain_utf8], XA_STRING, atoms[a_text]};
        case Format::Image: return {atoms[a_image_png]};
    }
    return {};
}

// The data targets offered for a content.
std::vector<Atom> offered_targets(const Atoms& atoms, Format format) {
    // What is listed here is announced through TARGETS and to the clipboard manager, so data_for()
    // needs a branch for each target.
    switch (format) {
        case Format::Files: return {atoms[a_uri_list], atoms[a_gnome_files]};
        case Format::Text: return {atoms[a_utf8_string], atoms[a_text_plain_utf8], atoms[a_text], XA_STRING};
        case Format::Image: return {atoms[a_image_png]};
    }
    return {};
}

// Decodes one UTF-8 sequence at `i`; a malformed byte answers nothing and
// is skipped.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    // The high bits of the first byte give the number of continuation bytes. For C3 A9 that is
    // one: cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        ++i;
        return std::nullopt;
    }
    // The sequence needs extra + 1 bytes. A lone C3 at the end has 1 byte left and extra 1, so it
    // is given up here before the loop could read past the end.
    if (s.size() - i <= extra) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the first byte is skipped, so the byte that broke the sequence is looked at
            // again: C3 41 answers nothing once and then gives 'A'.
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    return cp;
}

// Characters above 0xFF and malformed bytes become one '?' each, so the euro sign's three bytes
// give a single '?'. Each step consumes at least one byte and writes exactly one, so the result is
// never longer than the input.
std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto cp = next_code_point(text, i);
        out.push_back(cp && *cp <= 0xFF ? static_cast<char>(*cp) : '?');
    }
    return out;
}

// Latin-1 byte values equal their code points, so a byte from 0x80 up needs exactly two UTF-8
// bytes. E9 becomes C0 | 3 = C3 and 80 | 29 = A9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string file_uri(std::string_view path) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (char c : path) {
        // isalnum() is undefined for negative values, which a plain char may hold for bytes from
        // 0x80 up.
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(k_hex[b >> 4]);
            out.push_back(k_hex[b & 0xF]);
        }
    }
    return out;
}

// The local path a file URI names; nothing for other schemes and hosts.
std::optional<std::string> uri_path(std::string_view uri) {
    constexpr std::string_view k_scheme = "file://";
    if (uri.size() < k_scheme.size() || uri.substr(0, k_scheme.size()) != k_scheme) return std::nullopt;
    std::string_view rest = uri.substr(k_scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    // The slash belongs to the path, so the substring starts at it and not after it.
    return vesk_lib::text::percent_decode(rest.substr(slash));
}

// The paths of a text/uri-list (or of gnome-copied-files after its first
// line); comments, blank lines and non-file URIs are skipped.
std::vector<std::string> parse_uri_lines(std::string_view data, bool skip_first_line) {
    std::vector<std::string> paths;
    bool first = true;
    while (!data.empty()) {
        auto end = data.find('\n');
        std::string_view line = data.substr(0, end);
        // The last line may lack its newline. find() then answers npos, the line takes all that is
        // left, and data is emptied to end the loop.
        data = end == std::string_view::npos ? std::string_view{} : data.substr(end + 1);
        // text/uri-list ends its lines with CR LF. A CR left in place would become part of the
        // file name.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The exchange comes first in the condition, so the flag is cleared on the first line
        // whether or not that line is skipped.
        if (std::exchange(first, false) && skip_first_line) continue;
        if (line.empty() || line.front() == '#') continue;
        if (auto path = uri_path(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

// Ends each line with CR LF, the last one too, as text/uri-list wants it.
std::string uri_list(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += file_uri(p) + "\r\n";
    return out;
}

std::string gnome_copied_files(const std::vector<std::string>& paths) {
    std::string out = "copy";
    for (const auto& p : paths) out += "\n" + file_uri(p);
    return out;
}

ClipboardResult<std::string> encode_png(const ClipboardImage& picture) {
    auto png = write_png(picture.width, picture.height, picture.rgba);
    if (!png) return std::unexpected(std::string(k_x11_clipboard_conversion));
    return std::move(*png);
}

// Reads in libpng's two steps: the first gives the size from the header, the second writes the
// pixels. The size is checked between them, before memory is allocated for data that another
// program supplied.
ClipboardResult<ClipboardImage> decode_png(const std::string& data) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
        return std::unexpected(std::string(k_x11_clipboard_conversion));
    // Asks libpng to convert whatever the file holds to 8-bit RGBA, which is why the size below
    // counts four bytes per pixel.
    image.format = PNG_FORMAT_RGBA;
    // Multiplied in 64 bits, as the product may not fit in 32. An image of 23170 by 23170 needs
    // 2147395600 bytes and is just within the limit of 2147483648.
    const std::uint64_t bytes = std::uint64_t(image.width) * image.height * 4;
    if (image.width == 0 || image.height == 0 || bytes > k_max_image_bytes) {
        png_image_free(&image);
        return std::unexpected(std::string(k_x11_clipboard_conversion));
    }
    ClipboardImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(static_cast<std::size_t>(bytes));
    // The row stride of 0 lets libpng pack the rows without gaps, which matches the buffer size
    // computed above.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::unexpected(std::string(k_x11_clipboard_conversion));
    }
    return out;
}

// ---- jobs handed to the clipboard thread -------------------------------------

struct JobAnswer {
    // When set, the job failed and the other fields are to be ignored. An answer with nothing set
    // is the plain success of a write, and for an owner check it means that we own nothing.
    std::optional<std::string> error;
    // A read: set when we own the selection, and answered from it. An owner
    // check or a hand-over: what we own, for a holder to keep.
    std::shared_ptr<const Owned> local;
    // A put-back that found a newer owner and wrote nothing.
    bool skipped = false;
    // A hand-over the clipboard manager saved.
    bool saved = false;
    // Otherwise the target converted, the type the owner answered and the data.
    Atom target = None;
    // May differ from the target: an owner asked for TEXT names here the encoding it chose.
    Atom type = None;
    std::string bytes;
};

JobAnswer failed(std::string error) {
    JobAnswer a;
    a.error = std::move(error);
    return a;
}

// Hands out a share of the content, not a copy. The caller may read it on its own thread because
// an Owned is not changed once it is in a job.
JobAnswer from_ours(std::shared_ptr<const Owned> owned) {
    JobAnswer a;
    a.local = std::move(owned);
    return a;
}

JobAnswer converted(Atom target, Atom type, std::string bytes) {
    JobAnswer a;
    a.target = target;
    a.type = type;
    a.bytes = std::move(bytes);
    return a;
}

// One request from a calling thread to the clipboard thread. Its promise has to be set exactly
// once on every path: a second set throws, and a job dropped without an answer makes run() throw
// from get().
struct Job {
    // PutBack takes the selection with the content (or gives it up without
    // content), under a server grab when only_from is set; OwnerCheck and
    // HandOver answer what we own.
    enum class Kind { Read, Write, PutBack, OwnerCheck, HandOver };
    Kind kind = Kind::Read;
    Format format = Format::Text;
    std::shared_ptr<const Owned> content;  // Write, PutBack
    // PutBack: take the selection only while this window owns it; None: always.
    Window only_from = None;
    std::promise<JobAnswer> answer;
};

const char* selection_name(X11Selection selection) {
    return selection == X11Selection::Primary ? "PRIMARY" : "CLIPBOARD";
}

// Runs on the calling thread, so that encoding a large image does not stop the clipboard thread
// from serving others. A failed encoding is reported before any selection changes hands.
ClipboardResult<std::shared_ptr<Owned>> owned_from(const ClipboardContent& content) {
    auto owned = std::make_shared<Owned>();
    switch (content.format) {
        case ClipboardContent::Format::Text:
            owned->format = Format::Text;
            owned->text = content.text;
            break;
        case ClipboardContent::Format::Files:
            owned->format = Format::Files;
            owned->files = content.files;
            break;
        case ClipboardContent::Format::Image: {
            auto png = encode_png(content.image);
            if (!png) return std::unexpected(png.error());
            owned->format = Format::Image;
            owned->image = content.image;
            owned->png = std::move(*png);
            break;
        }
    }
    return owned;
}

// The way back from owned_from(), for a request to a holder. The PNG is left out, since
// take_from() goes through owned_from() and encodes the image again.
ClipboardContent content_of(const Owned& owned) {
    ClipboardContent content;
    switch (owned.format) {
        case Format::Text:
            content.format = ClipboardContent::Format::Text;
            content.text = owned.text;
            break;
        case Format::Files:
            content.format = ClipboardContent::Format::Files;
            content.files = owned.files;
            break;
        case Format::Image:
            content.format = ClipboardContent::Format::Image;
            content.image = owned.image;
            break;
    }
    return content;
}

// An empty text is not worth a process of its own: the selection without
// an owner reads the same to every program.
bool worth_keeping(const Owned& owned) { return owned.format != Format::Text || !owned.text.empty(); }

// The public methods run on the caller's thread, and those that need X work wait for the clipboard
// thread in run(). Calling them from the clipboard thread would wait for itself. After
// construction that thread alone uses m_display, m_owned, m_read, m_save and m_transfers; callers
// read only members that no longer change, and m_jobs, m_stop and m_taken need m_mutex.
class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(Display* display, int wake_fd, X11Selection selection, std::vector<std::string> holder_command);
    ~X11Clipboard() override;

    ClipboardResult<std::vector<std::string>> read_files() override;
    ClipboardResult<std::string> read_text() override;
    ClipboardResult<ClipboardImage> read_image() override;
    ClipboardResult<void> write_files(const std::vector<std::string>& paths) override;
    ClipboardResult<void> write_text(const std::string& text) override;
    ClipboardResult<void> write_image(const ClipboardImage& image) override;
    ClipboardResult<PutBackOutcome> put_back(const std::optional<ClipboardContent>& content, PutBack when) override;
    void hand_over() override;

    // For the holder: takes the selection with the content, only while
    // `only_from` owns it when that is not None.
    ClipboardResult<PutBackOutcome> take_from(const ClipboardContent& content, Window only_from);
    // Blocks until another program has taken the selection from us.
    void wait_until_taken();

private:
    // The one read in flight. It moves from asking for the target list, to converting the
    // candidates one by one, to collecting chunks if the owner answers with INCR. Resetting m_read
    // lets the next queued job start.
    struct ActiveRead {
        std::shared_ptr<Job> job;
        enum class Phase { Targets, Convert, Incremental } phase = Phase::Targets;
        std::vector<Atom> candidates;
        std::size_t next = 0;
        Atom requested = None;
        std::string data;
        std::int64_t deadline_ms = 0;
    };
    // An outgoing INCR transfer. The requestor window and the property identify it together, and
    // it shares the data, so replacing or losing m_owned does not disturb it.
    struct Transfer {
        Window requestor = None;
        Atom property = None;
        Atom type = None;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        std::int64_t last_activity_ms = 0;
    };

    JobAnswer run(std::shared_ptr<Job> job);
    ClipboardResult<void> write(std::shared_ptr<Owned> content);
    ClipboardResult<PutBackOutcome> put_back_here(std::shared_ptr<const Owned> content, Window only_from);
    // Hands the content to a holder process; nothing when no holder
    // answered, so the content is to be written here instead.
    std::optional<PutBackOutcome> put_back_in_holder(const Owned& content, Window only_from);

    // Clipboard thread only.
    void loop();
    void handle_event(XEvent& event);
    void start_job(const std::shared_ptr<Job>& job);
    void take_ownership(const std::shared_ptr<Job>& job);
    void put_back_job(const std::shared_ptr<Job>& job);
    void start_hand_over(const std::shared_ptr<Job>& job);
    void finish_hand_over(bool saved);
    // Whether the server names our window as the owner and we hold content.
    bool own_selection();
    // Our content is gone: another program took the selection.
    void lose_content();
    void start_read(const std::shared_ptr<Job>& job);
    void convert_next();
    void finish_read(JobAnswer answer);
    void on_selection_notify(const XSelectionEvent& event);
    void on_own_property(const XPropertyEvent& event);
    void on_requestor_property(const XPropertyEvent& event);
    void serve(const XSelectionRequestEvent& request);
    bool answer_request(Window requestor, Atom property, Atom target);
    bool answer_multiple(Window requestor, Atom property);
    void put_property(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data);
    void end_transfer(std::size_t index);
    void check_deadlines();
    int poll_timeout_ms();
    Time server_time();
    // Reads a whole property; nothing when it does not exist.
    struct Property {
        Atom type = None;
        int format = 0;
        std::string bytes;  // format 32 items as 32-bit values
    };
    std::optional<Property> read_property(Window window, Atom property, bool remove);
    std::optional<std::string> data_for(const Owned& owned, Atom target, Atom& type);

    // Closed by the destructor, like m_wake_fd, so the creator must not close either of them.
    Display* m_display;
    int m_wake_fd;
    X11Selection m_which;
    std::vector<std::string> m_holder_command;
    std::string m_display_name;
    Window m_window = None;
    Atoms m_atoms{};
    Atom m_selection = None;
    // Set in the constructor to what the server accepts in one request, at most k_max_chunk_bytes.
    std::size_t m_chunk_bytes = k_max_chunk_bytes;

    std::mutex m_mutex;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_stop = false;
    // Set when another program took the selection from us; under m_mutex.
    bool m_taken = false;
    std::condition_variable m_taken_changed;

    // Clipboard thread only.
    std::shared_ptr<const Owned> m_owned;
    // The server time of the take-over. Older requests are refused and older clears ignored by
    // comparing with it, and it is what TIMESTAMP answers.
    Time m_owned_since = CurrentTime;
    std::optional<ActiveRead> m_read;
    // The hand-over waiting for the clipboard manager's answer.
    std::shared_ptr<Job> m_save;
    std::int64_t m_save_deadline_ms = 0;
    std::vector<Transfer> m_transfers;

    // Started at the very end of the constructor, when the window, the atoms and the chunk size
    // that loop() uses are ready.
    std::thread m_thread;
};

X11Clipboard::X11Clipboard(Display* display, int wake_fd, X11Selection selection,
                           std::vector<std::string> holder_command)
    : m_display(display), m_wake_fd(wake_fd), m_which(selection), m_holder_command(std::move(holder_command)) {
    adopt_x_display(m_display);
    std::array<char*, a_count> names{};
    // Xlib declares the names as plain char pointers but does not write to them, hence the cast.
    for (std::size_t i = 0; i < a_count; ++i) names[i] = const_cast<char*>(k_atom_names[i]);
    // False creates the atoms that do not exist yet, so the array has no None entries to compare
    // against by accident.
    XInternAtoms(m_display, names.data(), static_cast<int>(a_count), False, m_atoms.data());
    m_selection = m_which == X11Selection::Primary ? XA_PRIMARY : m_atoms[a_clipboard];
    m_display_name = DisplayString(m_display);

    const Window root = DefaultRootWindow(m_display);
    // Never mapped, so it does not show. It serves as the owner when we hold the selection and as
    // the requestor when we read.
    m_window = XCreateSimpleWindow(m_display, root, -10, -10, 1, 1, 0, 0, 0);
    XStoreName(m_display, m_window, m_which == X11Selection::Primary ? "vesk-primary" : "vesk-clipboard");
    // Names the process that owns the selection, for anyone who wonders
    // which program a clipboard belongs to.
    long pid = static_cast<long>(::getpid());
    // Format 32 data is passed to Xlib as an array of long even where a long has 64 bits, so pid
    // must be a long and not an int.
    XChangeProperty(m_display, m_window, m_atoms[a_net_wm_pid], XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // server_time() and incoming INCR chunks both depend on PropertyNotify for this window.
    // Without the mask server_time() would wait forever.
    XSelectInput(m_display, m_window, PropertyChangeMask);

    // Answers 0 when the server has no big requests; the plain limit holds then. Both count in
    // units of four bytes.
    long max_request = XExtendedMaxRequestSize(m_display);
    if (max_request == 0) max_request = XMaxRequestSize(m_display);
    // Leave room for the request header around the data.
    const std::size_t request_bytes = static_cast<std::size_t>(max_request) * 4;
    // A limit of 65535 units is 262140 bytes and gives chunks of 261116, while a larger limit is
    // capped at 262144.
    if (request_bytes > 1024) m_chunk_bytes = std::min(k_max_chunk_bytes, request_bytes - 1024);
    XFlush(m_display);

    m_thread = std::thread([this] { loop(); });
}

// The thread has to be joined before the window and the display go, since it uses both until
// loop() returns. Destroying the window also ends our ownership, so content that should outlive
// this object must be passed on with hand_over() first.
X11Clipboard::~X11Clipboard() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_wake_fd, &one, sizeof one);
    m_thread.join();
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
    release_x_display(m_display);
    ::close(m_wake_fd);
}

JobAnswer X11Clipboard::run(std::shared_ptr<Job> job) {
    // Taken before the job is queued: the pointer is moved away below, and the thread may answer
    // as soon as the lock is released.
    auto answer = job->answer.get_future();
    {
        std::lock_guard lock(m_mutex);
        // Checked under the lock that loop() holds when it empties the queue on stop. A job is
        // therefore either refused here or answered there, and no caller is left waiting.
        if (m_stop) return failed(unknown_error("the clipboard is closed"));
        m_jobs.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    if (::write(m_wake_fd, &one, sizeof one) < 0) {
        // The thread still looks at the queue within one poll period.
    }
    return answer.get();
}

ClipboardResult<std::vector<std::string>> X11Clipboard::read_files() {
    auto job = std::make_shared<Job>();
    job->format = Format::Files;
    JobAnswer got = run(job);
    if (got.error) return std::unexpected(*got.error);
    std::vector<std::string> paths;
    if (got.local) {
        // We own the selection but hold something else, for example text. That is reported as a
        // missing format, like a selection without an owner.
        if (got.local->format != Format::Files) return std::unexpected(std::string(k_x11_clipboard_no_format));
        return got.local->files;
    }
    // Goes by the target we asked for, since only the gnome format starts with an operation line.
    // In a plain URI list that line would be the first file.
    paths = parse_uri_lines(got.bytes, got.target == m_atoms[a_gnome_files]);
    // A list with only comments, blank lines or remote URIs counts as no files at all.
    if (paths.empty()) return std::unexpected(std::string(k_x11_clipboard_no_format));
    return paths;
}

ClipboardResult<std::string> X11Clipboard::read_text() {
    auto job = std::make_shared<Job>();
    job->format = Format::Text;
    JobAnswer got = run(job);
    if (got.error) return std::unexpected(*got.error);
    if (got.local) {
        if (got.local->format != Format::Text) return std::unexpected(std::string(k_x11_clipboard_no_format));
        return got.local->text;
    }
    // Decided by the type the owner answered and not by the target, because TEXT leaves the
    // encoding to the owner.
    if (got.type == XA_STRING) return latin1_to_utf8(got.bytes);
    if (got.type == m_atoms[a_utf8_string] || got.type == m_atoms[a_text_plain_utf8]) return std::move(got.bytes);
    // TEXT answered in an encoding we do not read (COMPOUND_TEXT).
    return std::unexpected(std::string(k_x11_clipboard_conversion));
}

ClipboardResult<ClipboardImage> X11Clipboard::read_image() {
    auto job = std::make_shared<Job>();
    job->format = Format::Image;
    JobAnswer got = run(job);
    if (got.error) return std::unexpected(*got.error);
    if (got.local) {
        if (got.local->format != Format::Image) return std::unexpected(std::string(k_x11_clipboard_no_format));
        return got.local->image;
    }
    // The answered type is not looked at; bytes that are not a PNG fail in the decoder with the
    // conversion error.
    return decode_png(got.bytes);
}

// Blocks until the clipboard thread has taken the selection, so after a success other programs can
// already ask for the content. The format is copied before the pointer is moved into the job.
ClipboardResult<void> X11Clipboard::write(std::shared_ptr<Owned> content) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Write;
    job->format = content->format;
    job->content = std::move(content);
    JobAnswer got = run(job);
    if (got.error) return std::unexpected(*got.error);
    return {};
}

ClipboardResult<void> X11Clipboard::write_files(const std::vector<std::string>& paths) {
    auto content = std::make_shared<Owned>();
    content->format = Format::Files;
    content->files = paths;
    return write(std::move(content));
}

ClipboardResult<void> X11Clipboard::write_text(const std::string& text) {
    auto content = std::make_shared<Owned>();
    content->format = Format::Text;
    content->text = text;
    return write(std::move(content));
}

ClipboardResult<void> X11Clipboard::write_image(const ClipboardImage& image) {
    // Encoded first, so an image that cannot be encoded leaves the current selection untouched.
    auto png = encode_png(image);
    if (!png) return std::unexpected(png.error());
    auto content = std::make_shared<Owned>();
    content->format = Format::Image;
    content->image = image;
    content->png = std::move(*png);
    return write(std::move(content));
}

// Puts earlier content back, or clears the selection when there is none. A configured holder
// process is tried first, so the content can outlive this one, and this process takes it when that
// fails.
ClipboardResult<PutBackOutcome> X11Clipboard::put_back(const std::optional<ClipboardContent>& content,
                                                       PutBack when) {
    // UnlessTaken means that our window must still be the owner, so a copy made meanwhile in
    // another program is kept.
    const Window only_from = when == PutBack::UnlessTaken ? m_window : None;
    // Giving the selection up needs no process to serve it, so the holder is left out.
    if (!content) return put_back_here(nullptr, only_from);
    auto owned = owned_from(*content);
    if (!owned) return std::unexpected(owned.error());
    if (!m_holder_command.empty() && worth_keeping(**owned)) {
        // A skip is a final answer too. Only nullopt, when no holder took over, leads on to
        // writing it here.
        if (auto kept = put_back_in_holder(**owned, only_from)) return *kept;
    }
    return put_back_here(std::move(*owned), only_from);
}

// Leaves out the holder command and takes the selection in this process, as a holder must do.
// only_from is normally the window of the process that hands over.
ClipboardResult<PutBackOutcome> X11Clipboard::take_from(const ClipboardContent& content, Window only_from) {
    auto owned = owned_from(content);
    if (!owned) return std::unexpected(owned.error());
    return put_back_here(std::move(*owned), only_from);
}

// A null content is the request to give the selection up, which is why the format is set only when
// there is content.
ClipboardResult<PutBackOutcome> X11Clipboard::put_back_here(std::shared_ptr<const Owned> content, Window only_from) {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::PutBack;
    if (content) job->format = content->format;
    job->content = std::move(content);
    job->only_from = only_from;
    JobAnswer got = run(job);
    if (got.error) return std::unexpected(*got.error);
    return got.skipped ? PutBackOutcome::Skipped : PutBackOutcome::Written;
}

std::optional<PutBackOutcome> X11Clipboard::put_back_in_holder(const Owned& content, Window only_from) {
    if (only_from != None) {
        // Nothing to start a process for when a newer copy is already there.
        auto check = std::make_shared<Job>();
        // An early look that saves starting a process. It does not settle the matter, since the
        // owner can change before the holder runs, so only_from goes along in the request.
        check->kind = Job::Kind::OwnerCheck;
        JobAnswer ours = run(check);
        // The check itself failed, which says nothing about the owner. Nullopt lets put_back() go
        // on with put_back_here().
        if (ours.error) return std::nullopt;
        if (!ours.local) return PutBackOutcome::Skipped;
    }
    const HolderResult held = spawn_selection_holder(
        m_holder_command, HolderRequest{selection_name(m_which), only_from, m_display_name, content_of(content)});
    switch (held.answer) {
        case HolderAnswer::Held: return PutBackOutcome::Written;
        case HolderAnswer::Taken: return PutBackOutcome::Skipped;
        case HolderAnswer::Failed: break;
    }
    log::info(k_clipboard_log_target, "the {} holder did not take over ({}); this process keeps the content",
              selection_name(m_which), held.error);
    return std::nullopt;
}

// Called while the clipboard thread still runs, because a manager fetches the content from us
// before it confirms. If no manager saved it, got.local holds the content for a holder process.
void X11Clipboard::hand_over() {
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::HandOver;
    JobAnswer got = run(job);
    // Nothing is left to do when the manager has the content, or when we own nothing worth keeping
    // or lost it while waiting.
    if (got.error || got.saved || !got.local) return;
    if (m_holder_command.empty()) {
        log::warn(k_clipboard_log_target, "the {} content ends with this process: no clipboard manager saved it and no holder "
                  "is configured", selection_name(m_which));
        return;
    }
    // Passing our own window as only_from keeps the holder from replacing a copy made since the
    // job was answered. Such a Taken answer is no loss and is not logged.
    const HolderResult held = spawn_selection_holder(
        m_holder_command, HolderRequest{selection_name(m_which), m_window, m_display_name, content_of(*got.local)});
    if (held.answer == HolderAnswer::Failed)
        log::warn(k_clipboard_log_target, "the {} content ends with this process: the holder failed ({})",
                  selection_name(m_which), held.error);
}

// The predicate is tested under the lock before sleeping, so a loss that came before this call is
// not missed. A successful put-back with content clears m_taken.
void X11Clipboard::wait_until_taken() {
    std::unique_lock lock(m_mutex);
    m_taken_changed.wait(lock, [&] { return m_taken || m_stop; });
}

// ---- the clipboard thread ------------------------------------------------------

void X11Clipboard::loop() {
    const int x_fd = ConnectionNumber(m_display);
    for (;;) {
        // XPending() also sends buffered requests and reads from the socket when its queue is
        // empty.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            handle_event(event);
        }
        std::deque<std::shared_ptr<Job>> stopped;
        {
            std::unique_lock lock(m_mutex);
            if (m_stop) {
                // Taken out under the lock after m_stop was set, so run() can add nothing behind
                // it. The promises are set after unlocking.
                stopped.swap(m_jobs);
                lock.unlock();
                for (auto& job : stopped) job->answer.set_value(failed(unknown_error("the clipboard is closed")));
                // The callers of a running read or hand-over are blocked on their promises as
                // well, and those jobs are no longer in the queue.
                if (m_read) finish_read(failed(unknown_error("the clipboard is closed")));
                if (m_save) {
                    auto save = std::exchange(m_save, nullptr);
                    save->answer.set_value(failed(unknown_error("the clipboard is closed")));
                }
                return;
            }
        }
        // A read or a hand-over in flight keeps the next jobs queued.
        while (!m_read && !m_save) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard lock(m_mutex);
                // The lock covers only the queue access. start_job() runs without it, since
                // lose_content() and put_back_job() lock the same mutex.
                if (m_jobs.empty()) break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            start_job(job);
        }
        check_deadlines();
        // Requests still in Xlib's buffer would not reach the server while poll() sleeps, and
        // their answers would not come.
        XFlush(m_display);
        // Work that start_job() left in Xlib's queue is handled before sleeping.
        if (XEventsQueued(m_display, QueuedAlready) > 0) continue;

        std::array<pollfd, 2> fds{pollfd{x_fd, POLLIN, 0}, pollfd{m_wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms());
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            // One read resets the eventfd counter however many wake-ups were written. That loses
            // no job, because the loop above takes jobs until the queue is empty or one has to
            // wait.
            [[maybe_unused]] auto got = ::read(m_wake_fd, &count, sizeof count);
        }
    }
}

// With 1000 ms left for a read this gives 250, with 40 left it gives 40. Transfers alone use the
// cap, as their limit is only looked at in check_deadlines().
int X11Clipboard::poll_timeout_ms() {
    // Nothing in flight has a deadline: only an event or a wake-up brings work.
    if (!m_read && !m_save && m_transfers.empty()) return -1;
    std::int64_t left = k_poll_cap_ms;
    const std::int64_t now = clk::monotonic_ms();
    if (m_read) left = std::min(left, m_read->deadline_ms - now);
    if (m_save) left = std::min(left, m_save_deadline_ms - now);
    // A deadline already passed gives a negative rest, which poll() would take as no timeout at
    // all; the clamp makes it 0.
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, k_poll_cap_ms));
}

void X11Clipboard::check_deadlines() {
    const std::int64_t now = clk::monotonic_ms();
    // The deadline is set when the read starts and renewed when INCR begins and with each chunk,
    // so an owner that keeps sending is not cut off.
    if (m_read && now >= m_read->deadline_ms) {
        log::info(k_clipboard_log_target, "the clipboard owner did not answer within {} ms", k_read_timeout_ms);
        finish_read(failed(unknown_error("the clipboard owner did not answer in time")));
    }
    if (m_save && now >= m_save_deadline_ms) {
        log::info(k_clipboard_log_target, "the clipboard manager did not answer within {} ms", k_manager_wait_ms);
        // Counts as not saved, so the content goes back to hand_over() for a holder if we still
        // own it.
        finish_hand_over(false);
    }
    // Runs from the back because end_transfer() erases the entry, which moves only entries already
    // visited.
    for (std::size_t i = m_transfers.size(); i-- > 0;) {
        if (now - m_transfers[i].last_activity_ms >= k_transfer_stale_ms) end_transfer(i);
    }
}

void X11Clipboard::handle_event(XEvent& event) {
    switch (event.type) {
        case SelectionRequest: serve(event.xselectionrequest); break;
        case SelectionNotify: on_selection_notify(event.xselection); break;
        case SelectionClear: {
            const auto& clear = event.xselectionclear;
            // The event must name our selection and our window; other clears do not concern the
            // content held here.
            if (clear.selection != m_selection || clear.window != m_window) break;
            // A clear from before our latest take-over must not drop the new content.
            if (clear.time != CurrentTime && m_owned_since != CurrentTime && clear.time < m_owned_since) break;
            lose_content();
            break;
        }
        case PropertyNotify:
            if (event.xproperty.window == m_window)
                on_own_property(event.xproperty);
            else
                on_requestor_property(event.xproperty);
            break;
        default: break;
    }
}

// Answers some jobs at once and parks others: a read that has to ask another program stays in
// m_read, a hand-over to a manager in m_save.
void X11Clipboard::start_job(const std::shared_ptr<Job>& job) {
    switch (job->kind) {
        case Job::Kind::Read: start_read(job); break;
        case Job::Kind::Write: take_ownership(job); break;
        case Job::Kind::PutBack: put_back_job(job); break;
        case Job::Kind::OwnerCheck: job->answer.set_value(own_selection() ? from_ours(m_owned) : JobAnswer{}); break;
        case Job::Kind::HandOver: start_hand_over(job); break;
    }
}

// Asks the server, because a SelectionClear may still be waiting unread while m_owned is set. This
// is a round trip.
bool X11Clipboard::own_selection() { return m_owned && XGetSelectionOwner(m_display, m_selection) == m_window; }

// Drops our share of the content and wakes wait_until_taken(). Transfers that have begun keep
// their own data and run to their end.
void X11Clipboard::lose_content() {
    m_owned.reset();
    {
        std::lock_guard lock(m_mutex);
        m_taken = true;
    }
    m_taken_changed.notify_all();
}

Time X11Clipboard::server_time() {
    // A zero-length append changes nothing but makes the server stamp a
    // PropertyNotify with its current time.
    unsigned char nothing = 0;
    XChangeProperty(m_display, m_window, m_atoms[a_time_property], XA_STRING, 8, PropModeAppend, &nothing, 0);
    XEvent event;
    auto is_stamp = [](Display*, XEvent* e, XPointer arg) -> Bool {
        auto* self = reinterpret_cast<X11Clipboard*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == self->m_window &&
               e->xproperty.atom == self->m_atoms[a_time_property];
    };
    // Takes only the matching stamp out of the queue and leaves other events in order for loop().
    // It sends the buffered request first and blocks until the stamp arrives.
    XIfEvent(m_display, &event, is_stamp, reinterpret_cast<XPointer>(this));
    return event.xproperty.time;
}

// Uses a real server time and not CurrentTime, so that serve() and handle_event() can tell older
// requests and clears from newer ones.
void X11Clipboard::take_ownership(const std::shared_ptr<Job>& job) {
    const Time now = server_time();
    XSetSelectionOwner(m_display, m_selection, m_window, now);
    // XSetSelectionOwner() reports nothing, and the server ignores it when a later take-over is
    // already on record. Only asking for the owner shows whether it worked.
    if (XGetSelectionOwner(m_display, m_selection) != m_window) {
        job->answer.set_value(failed(std::string(k_x11_clipboard_held)));
        return;
    }
    // Replaced only after the take-over succeeded, so a failed write leaves the earlier content as
    // it was.
    m_owned = job->content;
    m_owned_since = now;
    job->answer.set_value(JobAnswer{});
}

// Decides and acts in one step under the grab. With only_from None it always goes ahead; otherwise
// the current owner must be that window, or the answer is skipped and nothing is written.
void X11Clipboard::put_back_job(const std::shared_ptr<Job>& job) {
    // Fetched before the grab, so that waiting for the stamp does not hold up the other clients.
    const Time now = server_time();
    // The owner is looked at and replaced while no other client's request
    // can run, so a copy the user makes at this very moment is either seen
    // here or made after ours.
    XGrabServer(m_display);
    const Window owner = XGetSelectionOwner(m_display, m_selection);
    // When only_from is our own window, being named by the server is not enough: we must also
    // still hold content.
    const bool ours_to_replace = job->only_from != m_window || m_owned;
    const bool allowed = job->only_from == None || (owner == job->only_from && ours_to_replace);
    // Without content the owner becomes None, which clears the selection for every program.
    if (allowed) XSetSelectionOwner(m_display, m_selection, job->content ? m_window : None, now);
    const Window after = XGetSelectionOwner(m_display, m_selection);
    XUngrabServer(m_display);
    // The ungrab sits in Xlib's buffer until it is sent, and other clients stay blocked for that
    // long.
    XFlush(m_display);

    JobAnswer answer;
    if (!allowed) {
        answer.skipped = true;
    } else if (!job->content) {
        m_owned.reset();
    } else if (after != m_window) {
        answer = failed(std::string(k_x11_clipboard_held));
    } else {
        m_owned = job->content;
        m_owned_since = now;
        std::lock_guard lock(m_mutex);
        // Cleared so that wait_until_taken() waits for the next loss and does not return for one
        // from before this take-over.
        m_taken = false;
    }
    job->answer.set_value(std::move(answer));
}

void X11Clipboard::start_hand_over(const std::shared_ptr<Job>& job) {
    // An empty answer, neither saved nor local, tells hand_over() that there is nothing to pass
    // on.
    if (!own_selection() || !worth_keeping(*m_owned)) {
        job->answer.set_value(JobAnswer{});
        return;
    }
    // The manager looks after CLIPBOARD only, so PRIMARY goes straight to the holder. The manager
    // is found as the owner of a selection of its own.
    const Window manager =
        m_which == X11Selection::Clipboard ? XGetSelectionOwner(m_display, m_atoms[a_clipboard_manager]) : None;
    if (manager == None) {
        job->answer.set_value(from_ours(m_owned));
        return;
    }
    // ICCCM: the targets to save go in a property of ours, and the manager
    // converts them from us before it answers the request.
    std::vector<long> targets;
    for (Atom a : offered_targets(m_atoms, m_owned->format)) targets.push_back(static_cast<long>(a));
    XChangeProperty(m_display, m_window, m_atoms[a_save_property], XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    XConvertSelection(m_display, m_atoms[a_clipboard_manager], m_atoms[a_save_targets], m_atoms[a_save_property],
                      m_window, CurrentTime);
    // The job stays unanswered here while loop() goes on, since the manager's conversions arrive
    // as ordinary requests for serve(). Waiting on the spot would keep them from being answered.
    m_save = job;
    m_save_deadline_ms = clk::monotonic_ms() + k_manager_wait_ms;
}

// Called with the manager's answer or when its time is up. Emptying m_save lets loop() take queued
// jobs again and makes a late answer from the manager harmless, as on_selection_notify() checks
// m_save.
void X11Clipboard::finish_hand_over(bool saved) {
    auto job = std::exchange(m_save, nullptr);
    XDeleteProperty(m_display, m_window, m_atoms[a_save_property]);
    JobAnswer answer;
    answer.saved = saved;
    if (saved)
        log::info(k_clipboard_log_target, "the clipboard manager saved the clipboard");
    else if (own_selection())
        answer.local = m_owned;
    job->answer.set_value(std::move(answer));
}

void X11Clipboard::start_read(const std::shared_ptr<Job>& job) {
    const Window owner = XGetSelectionOwner(m_display, m_selection);
    // Our own content is answered straight from memory, without conversion and without a request
    // to ourselves.
    if (owner == m_window) {
        if (m_owned) {
            job->answer.set_value(from_ours(m_owned));
        } else {
            job->answer.set_value(failed(std::string(k_x11_clipboard_no_format)));
        }
        return;
    }
    // Another program owns it (or nobody): whatever we held is gone.
    if (m_owned) lose_content();
    if (owner == None) {
        job->answer.set_value(failed(std::string(k_x11_clipboard_no_format)));
        return;
    }
    m_read.emplace();
    m_read->job = job;
    m_read->phase = ActiveRead::Phase::Targets;
    m_read->requested = m_atoms[a_targets];
    m_read->deadline_ms = clk::monotonic_ms() + k_read_timeout_ms;
    // Removes what an earlier read may have left, for example an answer that came after its
    // deadline, before this one uses the same property.
    XDeleteProperty(m_display, m_window, m_atoms[a_selection_property]);
    // Asks which targets the owner has before asking for data. The answer comes as a
    // SelectionNotify in on_selection_notify().
    XConvertSelection(m_display, m_selection, m_atoms[a_targets], m_atoms[a_selection_property], m_window,
                      CurrentTime);
}

// Needs a read in flight and moves on by one candidate per call, so a refused target is not asked
// for again. With no candidates left the read ends as a missing format.
void X11Clipboard::convert_next() {
    if (m_read->next >= m_read->candidates.size()) {
        finish_read(failed(std::string(k_x11_clipboard_no_format)));
        return;
    }
    m_read->phase = ActiveRead::Phase::Convert;
    m_read->requested = m_read->candidates[m_read->next++];
    XConvertSelection(m_display, m_selection, m_read->requested, m_atoms[a_selection_property], m_window,
                      CurrentTime);
}

// The job is moved out before the reset, which would otherwise destroy it. The promise is set
// last, when the read is cleared away.
void X11Clipboard::finish_read(JobAnswer answer) {
    auto job = std::move(m_read->job);
    m_read.reset();
    XDeleteProperty(m_display, m_window, m_atoms[a_selection_property]);
    job->answer.set_value(std::move(answer));
}

// Collects a property of any size in pieces. Items of 16 and 32 bits are stored in their true
// width, so callers can step through the bytes without regard to the size of a long.
std::optional<X11Clipboard::Property> X11Clipboard::read_property(Window window, Atom property, bool remove) {
    Property out;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The server deletes the property only with the piece that leaves nothing behind it, so
        // passing the flag on every call does not lose the rest.
        if (XGetWindowProperty(m_display, window, property, offset, k_property_piece_longs, remove ? True : False,
                               AnyPropertyType, &type, &format, &items, &after, &data) != Success)
            return std::nullopt;
        // A type of None is how the server reports that the property does not exist, which differs
        // from one that exists and is empty.
        if (type == None) {
            if (data) XFree(data);
            return std::nullopt;
        }
        out.type = type;
        out.format = format;
        std::size_t piece_bytes = 0;
        if (format == 32) {
            // Xlib hands 32-bit items as longs.
            const auto* longs = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < items; ++i) {
                const auto v = static_cast<std::uint32_t>(longs[i]);
                out.bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
            }
            piece_bytes = items * 4;
        } else if (format == 16) {
            const auto* shorts = reinterpret_cast<const short*>(data);
            for (unsigned long i = 0; i < items; ++i) {
                const auto v = static_cast<std::uint16_t>(shorts[i]);
                out.bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
            }
            piece_bytes = items * 2;
        } else {
            out.bytes.append(reinterpret_cast<const char*>(data), items);
            piece_bytes = items;
        }
        if (data) XFree(data);
        if (after == 0) break;
        // Offsets count 32-bit units in every format. Ten MiB of bytes are read as 4, 4 and 2 MiB,
        // at offsets 0, 1048576 and 2097152.
        offset += static_cast<long>(piece_bytes / 4);
    }
    return out;
}

void X11Clipboard::on_selection_notify(const XSelectionEvent& event) {
    if (event.requestor == m_window && event.selection == m_atoms[a_clipboard_manager] &&
        event.target == m_atoms[a_save_targets]) {
        // The manager answers with our property when it saved the content, None when it refused.
        if (m_save) finish_hand_over(event.property != None);
        return;
    }
    if (event.requestor != m_window || event.selection != m_selection) return;
    // Drops late answers to a target no longer asked for. Once INCR has begun, the data comes
    // through property changes in on_own_property() and not through this event.
    if (!m_read || m_read->phase == ActiveRead::Phase::Incremental || event.target != m_read->requested) return;

    if (m_read->phase == ActiveRead::Phase::Targets) {
        const auto preferred = read_targets(m_atoms, m_read->job->format);
        std::optional<Property> list;
        if (event.property != None) list = read_property(m_window, event.property, true);
        if (!list || list->format != 32) {
            // An owner that does not list its targets: try each in turn.
            m_read->candidates = preferred;
        } else {
            // The set answers only whether a target is offered. The order comes from the preferred
            // list below, so the owner's order has no influence.
            std::set<Atom> offered;
            for (std::size_t i = 0; i + 4 <= list->bytes.size(); i += 4) {
                std::uint32_t v = 0;
                std::memcpy(&v, list->bytes.data() + i, 4);
                offered.insert(v);
            }
            for (Atom a : preferred)
                if (offered.contains(a)) m_read->candidates.push_back(a);
        }
        // If the owner listed targets but none that we can use, the candidates are empty and this
        // ends the read without asking for data.
        convert_next();
        return;
    }

    // None means that the owner refused this target, so the next best one is tried.
    if (event.property == None) {
        convert_next();
        return;
    }
    auto got = read_property(m_window, event.property, true);
    if (!got) {
        convert_next();
        return;
    }
    if (got->type == m_atoms[a_incr]) {
        // Deleting the INCR property (done by the read) asks for the first chunk.
        m_read->phase = ActiveRead::Phase::Incremental;
        m_read->data.clear();
        m_read->deadline_ms = clk::monotonic_ms() + k_read_timeout_ms;
        return;
    }
    // Keeps the target asked for next to the type answered: read_files() decides by the first,
    // read_text() by the second.
    finish_read(converted(m_read->requested, got->type, std::move(got->bytes)));
}

void X11Clipboard::on_own_property(const XPropertyEvent& event) {
    // Our own deletions raise this event too, with another state, and are not new data.
    if (event.state != PropertyNewValue || event.atom != m_atoms[a_selection_property]) return;
    // Ordinary answers also change this property, but they are read when their SelectionNotify
    // arrives. Reading one here would delete it too early.
    if (!m_read || m_read->phase != ActiveRead::Phase::Incremental) return;
    auto chunk = read_property(m_window, event.atom, true);
    // The property may already be gone when its event is handled. That is not the end of the data,
    // which only an existing, empty property marks.
    if (!chunk) return;
    if (chunk->bytes.empty()) {
        // The type is taken from the closing chunk, since the first property said only INCR.
        finish_read(converted(m_read->requested, chunk->type, std::move(m_read->data)));
        return;
    }
    // The read above has deleted the property, which asks the owner for the next chunk.
    m_read->data += chunk->bytes;
    m_read->deadline_ms = clk::monotonic_ms() + k_read_timeout_ms;
}

// Converts at the time of the request and sets the type that goes with the data. Nullopt means
// that this content has no such target, and the type is then left as it was.
std::optional<std::string> X11Clipboard::data_for(const Owned& owned, Atom target, Atom& type) {
    switch (owned.format) {
        case Format::Text:
            if (target == m_atoms[a_utf8_string] || target == m_atoms[a_text]) {
                // TEXT lets the owner choose the encoding, so the answer names UTF8_STRING as its
                // type and not TEXT.
                type = m_atoms[a_utf8_string];
                return owned.text;
            }
            if (target == m_atoms[a_text_plain_utf8]) {
                type = target;
                return owned.text;
            }
            if (target == XA_STRING) {
                type = XA_STRING;
                return utf8_to_latin1(owned.text);
            }
            return std::nullopt;
        case Format::Files:
            if (target == m_atoms[a_uri_list]) {
                type = target;
                return uri_list(owned.files);
            }
            if (target == m_atoms[a_gnome_files]) {
                type = target;
                return gnome_copied_files(owned.files);
            }
            return std::nullopt;
        case Format::Image:
            if (target == m_atoms[a_image_png]) {
                type = target;
                return owned.png;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// Every request gets a reply, even one we refuse, because the requestor waits for it. The property
// stays None in a refusal.
void X11Clipboard::serve(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = m_display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Clients older than ICCCM 2 leave the property out and mean the target.
    const Atom property = request.property == None ? request.target : request.property;
    const bool ours = request.selection == m_selection && request.owner == m_window && m_owned;
    // A request stamped before our take-over was meant for the previous owner. With m_owned_since
    // 5000, one from 4900 is refused and one from 5000 on is served.
    const bool in_time =
        request.time == CurrentTime || m_owned_since == CurrentTime || request.time >= m_owned_since;
    const bool multiple = request.target == m_atoms[a_multiple];
    const bool answered = ours && in_time &&
                          (multiple ? answer_multiple(request.requestor, property)
                                    : answer_request(request.requestor, property, request.target));
    if (answered) reply.xselection.property = property;
    // Sent after the property was written on the same connection, so the requestor finds the data,
    // or the INCR notice, when the event reaches it.
    XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
}

// Writes one target's answer into the requestor's property, for single requests and for each pair
// of a MULTIPLE. It relies on serve() having checked that m_owned is set.
bool X11Clipboard::answer_request(Window requestor, Atom property, Atom target) {
    if (target == m_atoms[a_targets]) {
        // These three are answered for any content, so they are listed ahead of the data targets.
        std::vector<long> list{static_cast<long>(m_atoms[a_targets]), static_cast<long>(m_atoms[a_timestamp]),
                               static_cast<long>(m_atoms[a_multiple])};
        for (Atom a : offered_targets(m_atoms, m_owned->format)) list.push_back(static_cast<long>(a));
        XChangeProperty(m_display, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        return true;
    }
    if (target == m_atoms[a_timestamp]) {
        long stamp = static_cast<long>(m_owned_since);
        XChangeProperty(m_display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&stamp), 1);
        return true;
    }
    Atom type = None;
    auto data = data_for(*m_owned, target, type);
    if (!data) return false;
    // The converted data gets an owner of its own here, as a transfer by INCR can last longer than
    // the content in m_owned.
    put_property(requestor, property, type, std::make_shared<const std::string>(std::move(*data)));
    return true;
}

bool X11Clipboard::answer_multiple(Window requestor, Atom property) {
    // The property lists (target, property) pairs; a pair we cannot answer
    // gets None in place of its property, as ICCCM asks.
    auto pairs = read_property(requestor, property, false);
    // A pair is two 32-bit atoms, so 8 bytes. Any other length or format is not a list of pairs
    // and the whole request is refused.
    if (!pairs || pairs->format != 32 || pairs->bytes.size() % 8 != 0) return false;
    std::vector<long> answered;
    for (std::size_t i = 0; i < pairs->bytes.size(); i += 8) {
        std::uint32_t target = 0;
        std::uint32_t target_property = 0;
        std::memcpy(&target, pairs->bytes.data() + i, 4);
        std::memcpy(&target_property, pairs->bytes.data() + i + 4, 4);
        // A MULTIPLE inside a MULTIPLE is refused. For text content, the pairs (UTF8_STRING, A)
        // and (image/png, B) are written back as (UTF8_STRING, A) and (image/png, None).
        const bool done = target_property != None && target != m_atoms[a_multiple] &&
                          answer_request(requestor, target_property, target);
        answered.push_back(static_cast<long>(target));
        answered.push_back(done ? static_cast<long>(target_property) : static_cast<long>(None));
    }
    XChangeProperty(m_display, requestor, property, pairs->type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(answered.data()), static_cast<int>(answered.size()));
    return true;
}

// Data that fits one chunk is written at once. For larger data only the INCR notice is written
// here, and the pieces follow from on_requestor_property().
void X11Clipboard::put_property(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    if (data->size() <= m_chunk_bytes) {
        XChangeProperty(m_display, requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        return;
    }
    // Watch the requestor's properties before announcing INCR, so its
    // first delete cannot be missed.
    XSelectInput(m_display, requestor, PropertyChangeMask);
    // Tells the requestor how much data to expect. As format 32 data it has to be a long.
    long size = static_cast<long>(data->size());
    XChangeProperty(m_display, requestor, property, m_atoms[a_incr], 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    m_transfers.push_back(Transfer{.requestor = requestor,
                                   .property = property,
                                   .type = type,
                                   .data = std::move(data),
                                   .offset = 0,
                                   .last_activity_ms = clk::monotonic_ms()});
}

void X11Clipboard::on_requestor_property(const XPropertyEvent& event) {
    // The requestor deletes the property when it has read a piece, and that asks for the next one.
    // Our own writes raise the event with the other state.
    if (event.state != PropertyDelete) return;
    for (std::size_t i = 0; i < m_transfers.size(); ++i) {
        Transfer& t = m_transfers[i];
        // Both must match, since one window can receive several transfers at once, each in its own
        // property, after a MULTIPLE request.
        if (t.requestor != event.window || t.property != event.atom) continue;
        const std::size_t left = t.data->size() - t.offset;
        // With 600000 bytes and chunks of 262144 the pieces are 262144, 262144, 75712 and finally
        // 0.
        const std::size_t piece = std::min(left, m_chunk_bytes);
        // The last, empty piece tells the requestor that the data is complete.
        XChangeProperty(m_display, t.requestor, t.property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data->data() + t.offset), static_cast<int>(piece));
        t.offset += piece;
        t.last_activity_ms = clk::monotonic_ms();
        // The entry is erased here, so t must not be used afterwards; the return below also keeps
        // the loop off the changed vector.
        if (piece == 0) end_transfer(i);
        return;
    }
}

void X11Clipboard::end_transfer(std::size_t index) {
    // Copied out because the entry is gone after the erase, while the window is still needed.
    const Window requestor = m_transfers[index].requestor;
    m_transfers.erase(m_transfers.begin() + static_cast<std::ptrdiff_t>(index));
    const bool still_used = std::any_of(m_transfers.begin(), m_transfers.end(),
                                        [&](const Transfer& t) { return t.requestor == requestor; });
    // Events of the window are turned off only with its last transfer, otherwise the others would
    // no longer see their deletes.
    if (!still_used) XSelectInput(m_display, requestor, NoEventMask);
}

}  // namespace

namespace {

// Answers null when the display or the eventfd cannot be opened, and closes what was opened before
// that. On success the clipboard owns both.
std::shared_ptr<X11Clipboard> open_x11_clipboard(const X11ClipboardOptions& options) {
    const std::string& name = options.display_name;
    // A null name makes Xlib use the DISPLAY environment variable.
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) {
        log::warn(k_clipboard_log_target, "cannot open the X display for the clipboard");
        return nullptr;
    }
    // Non-blocking, so reading the counter can never stall the clipboard thread.
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        XCloseDisplay(display);
        log::warn(k_clipboard_log_target, "cannot create the clipboard thread's wake-up descriptor");
        return nullptr;
    }
    return std::make_shared<X11Clipboard>(display, wake_fd, options.selection, options.holder_command);
}

}  // namespace

std::shared_ptr<Clipboard> make_x11_clipboard(const std::string& display_name) {
    return open_x11_clipboard(X11ClipboardOptions{.display_name = display_name});
}

std::shared_ptr<Clipboard> make_x11_clipboard(const X11ClipboardOptions& options) {
    return open_x11_clipboard(options);
}

// Holds a selection for another process and blocks until a program takes it over. answer is called
// exactly once, after the outcome is known and before the wait. The result is 0 both when the
// content was held and when a newer owner was found, and 1 on an error.
int hold_x11_selection(X11Selection selection, const std::string& display_name, const ClipboardContent& content,
                       std::uint64_t only_from, const std::function<void(std::string_view answer)>& answer) {
    auto clipboard = open_x11_clipboard(X11ClipboardOptions{.display_name = display_name, .selection = selection});
    if (!clipboard) {
        answer("error: cannot open the X display");
        return 1;
    }
    auto taken = clipboard->take_from(content, static_cast<Window>(only_from));
    if (!taken) {
        answer("error: " + taken.error());
        return 1;
    }
    // Another owner was there first, so nothing was written and there is nothing to hold.
    if (*taken == PutBackOutcome::Skipped) {
        answer(k_holder_taken);
        return 0;
    }
    // Reported only once the selection is ours, so the process that hands over can let go of it.
    // It must come before the wait, which has no time limit.
    answer(k_holder_held);
    clipboard->wait_until_taken();
    return 0;
}

}  // namespace vesk::platform
