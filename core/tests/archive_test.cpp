/*
 * Tests for the archive's restore and build. They cover the shared vector streams listed in a
 * manifest, the checks on entry names, limits and permission masks, and what another user or a
 * planted link can reach while a restore runs. They also cover memory and allocation failure, the
 * order and warnings of a build, and full round trips. Most tests make a stream with StreamBuilder
 * or with build(), restore it with extract() into a ScratchDir, and compare snapshot() trees.
 * WatchedReader, RepeatingReader and WatchingWriter hook into each read or write, so a test can
 * inspect the destination, fail an allocation or change a source while the work is under way.
 */
#include "archive.h"

#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "compress.h"
#include "test_support.h"
#include "tree_support.h"
#include "walk_support.h"
#include "work_pool.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Kind = ArchiveError::Kind;

// Restores `stream` from memory into `dest` under `limits`. `threads` is passed through unchanged,
// so a test can run the same stream with one worker and with many.
std::expected<void, ArchiveError> extract(const std::vector<std::uint8_t>& stream,
                                          const fs::path& dest,
                                          const ExtractLimits& limits = kDefaultExtractLimits,
                                          unsigned threads = 0) {
    SpanReader reader(stream);
    return extract_archive_with_limits(reader, dest, limits, threads);
}

// Builds `inputs` into memory and returns the bytes. A failed build is recorded as a test failure,
// with the error's I/O text and source path, but the function goes on and returns whatever the
// writer holds. `result` is filled only on success.
std::vector<std::uint8_t> build(const std::vector<fs::path>& inputs, BuildResult* result = nullptr,
                                unsigned threads = 0) {
    VectorWriter writer;
    auto built = build_archive(inputs, writer, BuildOptions{.threads = threads});
    EXPECT_TRUE(built.has_value())
        << built.error().io.display() << " " << built.error().source.native();
    if (built && result != nullptr) {
        *result = *built;
    }
    return writer.bytes;
}

// Turns pairs of hex digits into bytes, e.g. "4142" into "AB". An empty string gives an empty
// result. A trailing odd digit is dropped, since the loop needs two characters left.
std::string hex_decode(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// ---- the shared vectors ----

struct VectorCase {
    // Stream file name, relative to the vectors' archive folder.
    std::string file;
    // Either "ok" or the name of the error kind the restore must give, compared through
    // expected_kind_name.
    std::string expect;
    // Free text decoded from hex. Some checks below read an expected message or a quoted name out
    // of it.
    std::string note;
    ExtractLimits limits = kDefaultExtractLimits;
    // The entries an "ok" case must restore, keyed by relative path; empty for failing cases.
    Tree tree;
};

// The manifest, flattened by Debian's Python into tab-separated lines.
std::vector<VectorCase> load_vector_cases() {
    const std::string dir = std::string(KESTRUNE_VECTORS_DIR) + "/archive";
    // Each case becomes one C line: file, expect, the three limits, the exec flag as 0 or 1, and
    // the hex note. Each tree entry becomes one T line after it. A case's limits start from the
    // manifest's defaults and are overridden key by key. Notes and contents go out as hex, so they
    // cannot hold a tab or newline. An empty one is printed as "-", because std::getline on '\t'
    // drops an empty last field and the code below indexes fields by position.
    const std::string script =
        "import json,sys\n"
        "m=json.load(open(sys.argv[1]+'/manifest.json'))\n"
        "d=m['default_limits']\n"
        "for c in m['cases']:\n"
        "  l=dict(d); l.update(c.get('limits',{}))\n"
        "  print('C',c['file'],c['expect'],l['max_entry_compressed_bytes'],l['max_total_bytes'],"
        "l['max_entries'],int(l['keep_exec_bits']),c.get('note','').encode().hex() or "
        "'-',sep='\\t')\n"
        "  for t in c.get('tree',[]):\n"
        "    print('T',t['path'],t['kind'],t['perm'],t.get('content_hex','') or '-',sep='\\t')\n";
    std::vector<VectorCase> cases;
    // python_output runs the script with `dir` as its argument. If it yields no lines, the case
    // count check in the test below fails.
    const std::string text = python_output(script.c_str(), dir);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            // Undoes the "-" placeholder, so an empty note or content decodes to an empty string.
            f.push_back(field == "-" ? "" : field);
        }
        if (f[0] == "C") {
            // The braces fill ExtractLimits in its member order, so the script's print order for
            // f[3] to f[6] must stay in step with that order. f[7] is the hex note.
            VectorCase c{f[1], f[2], hex_decode(f[7]), {}, {}};
            c.limits = {std::stoull(f[3]), std::stoull(f[4]),
                        static_cast<std::uint32_t>(std::stoul(f[5])), f[6] == "1"};
            cases.push_back(std::move(c));
        } else {
            // A T line belongs to the latest C line, so the manifest's tree entries must follow
            // their case. The perm text loses its first two characters and the rest is read as
            // octal. A kind of "dir" marks a folder; anything else is a file.
            cases.back().tree[f[1]] = {
                f[2] == "dir", static_cast<std::uint32_t>(std::stoul(f[3].substr(2), nullptr, 8)),
                hex_decode(f[4])};
        }
    }
    return cases;
}

// The names the vectors give the kinds.
std::string expected_kind_name(Kind kind) {
    constexpr std::array<std::pair<Kind, std::string_view>, 5> kNames{{
        {Kind::Io, "Io"},
        {Kind::UnsafePath, "UnsafePath"},
        {Kind::NameTooLong, "NameTooLong"},
        {Kind::LimitExceeded, "LimitExceeded"},
        {Kind::InvalidArchive, "InvalidArchive"},
    }};
    // Kinds missing from the table, such as Cancelled, come back as "?", which keeps the mismatch
    // readable in the failure message.
    const auto* named = std::ranges::find(kNames, kind, &std::pair<Kind, std::string_view>::first);
    return named == kNames.end() ? "?" : std::string(named->second);
}

TEST(ArchiveVectors, EachStreamExtractsToItsTreeOrFailsAsListed) {
    const auto cases = load_vector_cases();
    // Guards against a manifest that failed to load or lost its cases: an empty list would
    // otherwise pass without checking anything.
    ASSERT_GE(cases.size(), 30u);
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir dir;
        const fs::path dest = dir.path() / "out";
        const auto stream = read_bytes(fs::path(KESTRUNE_VECTORS_DIR) / "archive" / c.file);
        auto result = extract(stream, dest, c.limits);
        if (c.expect == "ok") {
            ASSERT_TRUE(result.has_value()) << expected_kind_name(result.error().kind);
            // Listed entries exist as listed; anything else is a folder made as a parent.
            Tree restored = snapshot(dest);
            for (const auto& [path, node] : c.tree) {
                EXPECT_EQ(restored[path], node) << path;
            }
            // Anything restored that the case does not list must be a folder with some listed path
            // below it, i.e. a parent made on the way. A stray file or a lone extra folder fails.
            for (const auto& [path, node] : restored) {
                if (!c.tree.contains(path)) {
                    EXPECT_TRUE(node.is_dir) << path;
                    const std::string prefix = path + "/";
                    EXPECT_TRUE(std::ranges::any_of(c.tree, [&](const auto& listed) {
                        return listed.first.starts_with(prefix);
                    })) << path;
                }
            }
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(expected_kind_name(result.error().kind), c.expect);
        // Only UnsafePath cases whose note starts with a quote carry the refused name.
        if (c.expect == "UnsafePath" && c.note.starts_with("'")) {
            // The note holds the refused name between quotes.
            EXPECT_EQ("'" + result.error().text + "'", c.note);
        }
        // A LimitExceeded note holding "dépasse" carries the exact message up to its first ';'.
        // The rest of the note is not compared.
        if (c.expect == "LimitExceeded" && !c.note.empty() &&
            c.note.find("dépasse") != std::string::npos) {
            EXPECT_EQ(result.error().text, c.note.substr(0, c.note.find(';')));
        }
        // The count is checked from the header before anything is made, so for this vector even
        // the destination folder must not exist.
        if (c.file == "count_over_limit.bin") {
            EXPECT_FALSE(fs::exists(dest));
        }
    }
}

// The vector holds a folder of mode 0555 with a file inside. An unprivileged user can write that
// file only if the folder's mode is applied after its content.
TEST(ArchiveVectors, ReadOnlyFolderKeepsItsContentForAnUnprivilegedUser) {
    SharedScratchDir dir;
    const fs::path dest = dir.path() / "out";
    const auto stream =
        read_bytes(fs::path(KESTRUNE_VECTORS_DIR) / "archive" / "readonly_folder_with_content.bin");
    // The lambda runs as another user, and its return value tells failures apart: 1 for a failed
    // restore, 2 for a wrong tree. No value at all means the switch of user was not possible.
    auto status = run_unprivileged([&] {
        auto result = extract(stream, dest);
        if (!result)
            return 1;
        const Tree expected{{"ro", {true, 0555, ""}}, {"ro/f", {false, 0644, "in"}}};
        return snapshot(dest) == expected ? 0 : 2;
    });
    if (!status) {
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    }
    EXPECT_EQ(*status, 0);
}

// ---- names ----

TEST(ValidateRelativePath, RefusesEscapesAndAcceptsOrdinaryNames) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL in "a\0b"; a plain literal would stop at the NUL and
    // test "a" instead. Each refusal's text must be the name exactly as given.
    for (std::string name : {""s, "/etc/x"s, "../x"s, "a/../b"s, "./a"s, "."s, ".."s, "a/.."s, "/"s,
                             ".//a"s, "a\0b"s}) {
        SCOPED_TRACE(name);
        auto result = validate_relative_path(name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::UnsafePath);
        EXPECT_EQ(result.error().text, name);
    }
    // Accepted names come back normalized: repeated slashes fold, "." components and a trailing
    // slash go. Names that only start or end with dots, such as "..a" or "b..", are ordinary
    // components.
    const std::pair<std::string, std::string> accepted[] = {
        {"a", "a"},  {"a/b", "a/b"}, {"a//b", "a/b"}, {"a/./b", "a/b"},
        {"a/", "a"}, {"a/.", "a"},   {".h", ".h"},    {"..a/b..", "..a/b.."}};
    for (const auto& [name, path] : accepted) {
        SCOPED_TRACE(name);
        auto result = validate_relative_path(name);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->string(), path);
    }
}

// Long names are judged several bytes at a time: each pattern is judged alike wherever it lies,
// across word boundaries and at the name's end.
TEST(ValidateRelativePath, JudgesEachComponentAlikeAtAnyOffsetInALongName) {
    using namespace std::string_literals;
    // Each refused name holds a ".." component or a NUL, including a NUL as the very last byte.
    const std::string refused[] = {"a/../b"s, "a/.."s, "a/../"s, "a\0b"s, "a/b\0"s};
    const std::pair<std::string, std::string> accepted[] = {
        {"a/b", "a/b"},          {"a//b", "a/b"},  {"a///b", "a/b"},
        {"a/./b", "a/b"},        {"a/", "a"},      {"a/.", "a"},
        {"a/./", "a"},           {"a/.h", "a/.h"}, {"a/..h", "a/..h"},
        {"a/b../c.", "a/b../c."}};
    // The prefix "d", `pad` x's and "/" is 2 to 18 bytes long, so each pattern starts at 17
    // consecutive offsets. With and without the tail, the pattern is judged both inside the name
    // and at its end.
    for (std::size_t pad = 0; pad <= 16; ++pad) {
        const std::string before = "d" + std::string(pad, 'x') + "/";
        for (const std::string& after : {""s, "/zzzzzzzzzz"s}) {
            for (const std::string& name : refused) {
                // PrintToString escapes the name, so an embedded NUL stays visible in the trace.
                SCOPED_TRACE(testing::PrintToString(before + name + after));
                auto result = validate_relative_path(before + name + after);
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().kind, Kind::UnsafePath);
            }
            for (const auto& [name, path] : accepted) {
                SCOPED_TRACE(before + name + after);
                auto result = validate_relative_path(before + name + after);
                ASSERT_TRUE(result.has_value());
                // Normalization touches only the pattern; the prefix and the tail come back
                // unchanged.
                EXPECT_EQ(result->string(), before + path + after);
            }
        }
    }
}

TEST(Extract, NulInANameIsRefusedAsUnsafe) {
    using namespace std::string_literals;
    ScratchDir dir;
    // The NUL sits in the stream's own record. The restore must refuse it with the whole name, NUL
    // included, as the error text.
    auto result = extract(StreamBuilder(1).file("a\0b"s, "x").bytes, dir.path() / "out");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::UnsafePath);
    EXPECT_EQ(result.error().text, "a\0b"s);
}

// ---- limits and masks ----

TEST(Extract, CountLimitIsCheckedBeforeAnythingIsCreated) {
    // Three entries. With a limit of 2 the restore must fail on the header's count before writing
    // anything; with 3, exactly at the limit, it must pass.
    const auto stream = StreamBuilder(3).file("a", "1").file("b", "2").folder("c").bytes;
    for (std::uint32_t max : {2u, 3u}) {
        SCOPED_TRACE(max);
        ScratchDir dir;
        ExtractLimits limits = kDefaultExtractLimits;
        limits.max_entries = max;
        auto result = extract(stream, dir.path() / "out", limits);
        if (max == 3) {
            EXPECT_TRUE(result.has_value());
            EXPECT_EQ(snapshot(dir.path() / "out").size(), 3u);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::LimitExceeded);
        EXPECT_EQ(result.error().text, "nombre d'entrées (3) dépasse la limite autorisée (2)");
        // The scratch folder holds nothing, so not even the destination was made.
        EXPECT_EQ(dir.entry_count(), 0u);
    }
}

TEST(Extract, PermissionsAreMasked) {
    struct Case {
        std::uint32_t mode;
        bool keep_exec_bits;
        std::uint32_t expected;
    };
    // From the cases: setuid and write for others are dropped, and without keep_exec_bits every
    // execute bit goes too. For example, 0104777 becomes 0775 when exec bits are kept and 0664
    // when they are not.
    const Case cases[] = {{0100755, true, 0755}, {0104777, true, 0775},  {0100666, true, 0664},
                          {0100600, true, 0600}, {0100755, false, 0644}, {0104777, false, 0664}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " keep " << c.keep_exec_bits);
        ScratchDir dir;
        ExtractLimits limits = kDefaultExtractLimits;
        limits.keep_exec_bits = c.keep_exec_bits;
        ASSERT_TRUE(
            extract(StreamBuilder(1).file("f", "x", c.mode).bytes, dir.path() / "out", limits));
        EXPECT_EQ(snapshot(dir.path() / "out").at("f").perm, c.expected);
    }
    // The file-creation mask does not reach stored modes, also where a new file's creation
    // gives the owner less than the stored mode asks for.
    // Only root can still write where the mask takes the owner's own permissions.
    const std::vector<mode_t> masks =
        ::geteuid() == 0 ? std::vector<mode_t>{0077, 0277, 0377} : std::vector<mode_t>{0077};
    // With umask 0077, a mask honoured at creation would turn 0644 into 0600. Masks 0277 and 0377
    // also take the owner's write bit (0600 & ~0377 is 0400), so only root could still write the
    // content.
    for (const mode_t mask : masks) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        ScratchDir dir;
        // The mask is process-wide, so it is put back right after the restore, before any
        // assertion can leave the test early.
        const mode_t old_mask = ::umask(mask);
        auto result =
            extract(StreamBuilder(2).file("a", "x", 0100600).file("b", "y", 0100644).bytes,
                    dir.path() / "out");
        ::umask(old_mask);
        ASSERT_TRUE(result);
        const Tree tree = snapshot(dir.path() / "out");
        EXPECT_EQ(tree.at("a").perm, 0600u);
        EXPECT_EQ(tree.at("b").perm, 0644u);
    }
    // Folders: setgid, sticky and write for others are dropped.
    ScratchDir dir;
    // 043777 loses setgid (02000), sticky (01000) and write for others (0002), leaving 0775.
    ASSERT_TRUE(extract(StreamBuilder(1).folder("d", 043777).bytes, dir.path() / "out"));
    EXPECT_EQ(snapshot(dir.path() / "out").at("d").perm, 0775u);
}

TEST(Extract, TotalCapNamesTheEntryThatCrossesIt) {
    // 30 entries of 100 bytes under a cap of 1000: the eleventh crosses it, whatever the
    // number of threads decoding them.
    StreamBuilder stream(30);
    for (int i = 0; i < 30; ++i) {
        stream.file("f" + std::to_string(i), std::string(100, static_cast<char>('a' + i % 26)));
    }
    // With eight threads, a result that depended on which worker finished first would name another
    // entry.
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        ScratchDir dir;
        ExtractLimits limits = kDefaultExtractLimits;
        limits.max_total_bytes = 1000;
        auto result = extract(stream.bytes, dir.path() / "out", limits, threads);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::LimitExceeded);
        // After ten entries the total is exactly 1000, which is still allowed. f10 would bring it
        // to 1100, so f10 is the entry named.
        EXPECT_EQ(
            result.error().text,
            "taille totale extraite dépasserait la limite autorisée (1000 octets) en traitant f10");
    }
}

TEST(Extract, LongEntriesAreStreamedUnderTheSameRules) {
    // Random content does not compress: its data is longer than what is read whole.
    std::vector<std::uint8_t> content(3 * kCompressBlockSize + 5);
    std::mt19937 rng(3);
    for (auto& b : content)
        b = static_cast<std::uint8_t>(rng());
    const auto data = compress_bytes(content).value();
    const auto stream = StreamBuilder(2).file("small", "s").entry("big", 0, 0100640, data).bytes;

    ScratchDir dir;
    ASSERT_TRUE(extract(stream, dir.path() / "ok"));
    EXPECT_EQ(snapshot(dir.path() / "ok").at("big"), (TreeNode{false, 0640, as_string(content)}));

    ExtractLimits limits = kDefaultExtractLimits;
    limits.max_total_bytes = content.size();  // "small" already took one byte
    auto over = extract(stream, dir.path() / "over", limits);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, Kind::LimitExceeded);
    // The message names the long entry, so the cap is enforced while that entry is streamed, not
    // only for entries read whole.
    EXPECT_NE(over.error().text.find("en traitant big"), std::string::npos);

    auto cut = stream;
    // Dropping the last ten bytes cuts the long entry's data. The restore must report a malformed
    // stream, not an I/O error or success.
    cut.resize(cut.size() - 10);
    auto truncated = extract(cut, dir.path() / "cut");
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().kind, Kind::InvalidArchive);
}

// ---- what another user or a planted link can reach ----

// Serves a stream and runs `on_read` before each read: a look at the extraction while it is
// under way.
class WatchedReader final : public CopyingReader {
  public:
    WatchedReader(std::span<const std::uint8_t> data, std::function<void()> on_read)
        : inner_(data), on_read_(std::move(on_read)) {}
    // `on_read_` runs before the read, so anything it throws leaves the extraction from inside a
    // read; the allocation test relies on this.
    std::expected<std::size_t, IoError> read_source(std::span<std::uint8_t> out) override {
        on_read_();
        return inner_.read(out);
    }

  private:
    SpanReader inner_;
    std::function<void()> on_read_;
};

// Random content does not compress: its data is longer than what is read whole.
std::string random_text(std::size_t size, std::uint32_t seed) {
    std::string content(size, '\0');
    std::mt19937 rng(seed);
    for (auto& c : content)
        c = static_cast<char>(rng());
    return content;
}

TEST(Extract, NothingIsOpenToOthersUntilItsContentIsComplete) {
    // Two whole blocks of incompressible content, so reading goes on while the files are still
    // being written and the watcher can look at them half done.
    const std::string secret = random_text(2 * kCompressBlockSize, 5);
    const auto stream = StreamBuilder(4)
                            .folder("private", 040700)
                            .file("private/secret.txt", secret, 0100600)
                            .folder("pub", 040755)
                            .file("pub/big", secret, 0100644)
                            .bytes;
    // With no mask, a mode applied at creation shows up unchanged, so any group or other bit seen
    // during the restore comes from the restore itself.
    const mode_t saved_mask = ::umask(0);
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        ScratchDir dir;
        const fs::path dest = dir.path() / "out";
        std::vector<std::string> exposed;
        // At each read, any path under `dest` with a group or other permission bit is recorded.
        // Even pub (0755) and pub/big (0644) must show none while the restore runs, so their final
        // modes must wait until their content is complete. lstat keeps a link from being judged by
        // its target.
        WatchedReader reader(stream, [&] {
            std::error_code ec;
            // Errors, such as `dest` not existing yet, simply end the scan.
            for (auto it = fs::recursive_directory_iterator(dest, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                struct stat st {};
                if (::lstat(it->path().c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
                    exposed.push_back(fs::relative(it->path(), dest).string());
                }
            }
        });
        auto result = extract_archive_with_limits(reader, dest, kDefaultExtractLimits, threads);
        ASSERT_TRUE(result.has_value());
        // Comparing with an empty vector prints the exposed paths when the check fails.
        EXPECT_EQ(exposed, std::vector<std::string>{});
        const Tree tree = snapshot(dest);
        EXPECT_EQ(tree.at("private").perm, 0700u);
        EXPECT_EQ(tree.at("private/secret.txt").perm, 0600u);
        EXPECT_EQ(tree.at("pub").perm, 0755u);
        EXPECT_EQ(tree.at("pub/big").perm, 0644u);
    }
    ::umask(saved_mask);
}

TEST(Extract, LinkPlantedInTheExtractionFolderIsNeverFollowed) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
    };
    // Each case reaches the link at dest/d in a different way: a file or folder below it, a folder
    // or file on its name, and a long, streamed file below it.
    const Case cases[] = {
        {"file below the link", StreamBuilder(1).file("d/planted.txt", "p").bytes},
        {"folder on the link",
         StreamBuilder(2).folder("d", 040777).file("d/planted.txt", "p").bytes},
        {"folder below the link", StreamBuilder(1).folder("d/sub").bytes},
        {"file on the link", StreamBuilder(1).file("d", "p").bytes},
        {"long file below the link",
         StreamBuilder(1).file("d/big", random_text(kCompressBlockSize + 10, 2)).bytes},
    };
    const mode_t saved_mask = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path dest = dir.path() / "out";
        const fs::path elsewhere = dir.path() / "elsewhere";
        // The link is planted before the restore starts and points at a folder of mode 0750
        // outside the destination.
        fs::create_directories(dest);
        fs::create_directories(elsewhere);
        ::chmod(elsewhere.c_str(), 0750);
        fs::create_directory_symlink(elsewhere, dest / "d");
        // Each case must fail with an I/O error rather than write through the link. The target
        // stays empty, and its mode, which the 040777 folder record would change if the link were
        // followed, stays 0750.
        auto result = extract(c.stream, dest);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::Io);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        struct stat st {};
        ::stat(elsewhere.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    ::umask(saved_mask);
}

// Bytes of every file under `root`.
std::uint64_t bytes_on_disk(const fs::path& root) {
    std::uint64_t total = 0;
    std::error_code ec;
    // Errors end the walk quietly, so a destination not yet made counts as 0 bytes. lstat keeps
    // links from adding their targets' sizes.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        // st_size is the file's length, not the blocks it takes.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

TEST(Extract, TotalCapBoundsTheBytesOnDiskAtEveryMoment) {
    // Two entries cannot both fit: f0's 8 MiB is under the 10 MiB cap, and f1 would bring the
    // total to 16 MiB, so f1 is the entry named.
    constexpr std::uint64_t kEntry = 8u << 20;
    constexpr std::uint64_t kCap = 10u << 20;
    StreamBuilder stream(16);
    for (int i = 0; i < 16; ++i) {
        stream.file("f" + std::to_string(i), std::string(kEntry, '\0'));
    }
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        ScratchDir dir;
        const fs::path dest = dir.path() / "out";
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> peak{0};
        // Samples the bytes under `dest` every 200 microseconds while the restore runs. Only this
        // thread writes `peak` until the join, so its load-then-store does not race.
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak.load(), bytes_on_disk(dest));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        ExtractLimits limits = kDefaultExtractLimits;
        limits.max_total_bytes = kCap;
        auto result = extract(stream.bytes, dest, limits, threads);
        done = true;
        sampler.join();
        // A last sample after the restore catches what the sampler may have missed between its
        // wakes.
        peak = std::max(peak.load(), bytes_on_disk(dest));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::LimitExceeded);
        EXPECT_EQ(result.error().text,
                  "taille totale extraite dépasserait la limite autorisée (10485760 octets) en "
                  "traitant f1");
        // The bound must also hold with eight threads, so entries decoded ahead may not reach the
        // disk past the cap.
        EXPECT_LE(peak.load(), kCap);
    }
}

TEST(Extract, LongEntryCutShortIsInvalidEvenPastTheTotalCap) {
    const std::string content = random_text(3 * kCompressBlockSize, 9);
    auto stream = StreamBuilder(1).file("big", content).bytes;
    stream.resize(stream.size() - 10);
    // One cap far above the content and one of 1 MiB; both must report the cut data as
    // InvalidArchive.
    for (std::uint64_t cap : {std::uint64_t{100} << 30, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(cap);
        ScratchDir dir;
        ExtractLimits limits = kDefaultExtractLimits;
        limits.max_total_bytes = cap;
        auto result = extract(stream, dir.path() / "out", limits);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::InvalidArchive);
    }
}

// ---- memory ----

// A stream of `count` copies of one entry record, made as it is read.
class RepeatingReader final : public CopyingReader {
  public:
    RepeatingReader(std::uint32_t count, std::vector<std::uint8_t> record,
                    std::function<void()> on_read)
        : record_(std::move(record)), left_(count), on_read_(std::move(on_read)) {
        // The header is the count as four big-endian bytes, e.g. 40000 gives 0x00, 0x00, 0x9c,
        // 0x40.
        for (int shift = 24; shift >= 0; shift -= 8)
            head_.push_back(static_cast<std::uint8_t>(count >> shift));
    }
    // Fills `out` as far as the stream goes: the header first, then each of `left_` copies of the
    // record in turn. It returns less than asked only at the end, and 0 once nothing is left.
    // Traced for a count of 2: after the header, left_ goes from 2 to 1 and the first record
    // starts. At its end left_ goes from 1 to 0 and the second starts, and at the end of that the
    // loop stops.
    std::expected<std::size_t, IoError> read_source(std::span<std::uint8_t> out) override {
        on_read_();
        std::size_t done = 0;
        while (done < out.size()) {
            if (at_ == current().size()) {
                if (left_ == 0)
                    break;
                --left_;
                in_head_ = false;
                at_ = 0;
            }
            const std::size_t n = std::min(out.size() - done, current().size() - at_);
            std::copy_n(current().begin() + static_cast<std::ptrdiff_t>(at_), n,
                        out.begin() + static_cast<std::ptrdiff_t>(done));
            at_ += n;
            done += n;
        }
        return done;
    }

  private:
    // The piece being served: the header until it is used up, then the record for every copy
    // after.
    const std::vector<std::uint8_t>& current() const { return in_head_ ? head_ : record_; }
    std::vector<std::uint8_t> head_;
    std::vector<std::uint8_t> record_;
    std::uint32_t left_;
    // Turns false at the first switch and never back.
    bool in_head_ = true;
    // Offset within the current piece.
    std::size_t at_ = 0;
    std::function<void()> on_read_;
};

// Short entries are written by the workers in groups; whichever entry fails first in the stream
// is the one reported, wherever the groups begin and end.
TEST(Extract, FirstFailureInStreamOrderWinsAmongManyShortEntries) {
    constexpr int kEntries = 100;
    const std::vector<std::uint8_t> malformed{0xff, 0xff};  // block type 3
    struct Case {
        int malformed_at;     // -1: none
        int cap_crossed_at;   // -1: no cap
        int under_a_file_at;  // -1: none; else the entry is named below the previous file
        Kind expected;
        std::string crossing;
    };
    // Each case puts failures at two positions, and the earlier one must win. For example,
    // malformed at 80 with the cap crossed at 37 gives LimitExceeded for d2/f37, and 99 against 98
    // checks neighbours. Entry 64 is the first of folder d4. In {60, -1, 50}, entry 50 is named
    // d3/f49/below, a file's path used as a folder, and fails as Io before entry 60.
    const Case cases[] = {
        {5, 70, -1, Kind::InvalidArchive, ""},       {80, 37, -1, Kind::LimitExceeded, "d2/f37"},
        {64, -1, -1, Kind::InvalidArchive, ""},      {60, -1, 50, Kind::Io, ""},
        {-1, 31, 33, Kind::LimitExceeded, "d1/f31"}, {99, 98, -1, Kind::LimitExceeded, "d6/f98"},
    };
    for (const Case& c : cases) {
        StreamBuilder stream(kEntries);
        std::string previous;
        for (int i = 0; i < kEntries; ++i) {
            // Folders of 16 files each, so that groups begin and end inside and across them.
            const std::string name = i == c.under_a_file_at
                                         ? previous + "/below"
                                         : "d" + std::to_string(i / 16) + "/f" + std::to_string(i);
            if (i == c.malformed_at) {
                stream.entry(name, 0, 0100644, malformed);
            } else {
                stream.file(name, std::string(100, static_cast<char>('a' + i % 26)));
            }
            previous = name;
        }
        ExtractLimits limits = kDefaultExtractLimits;
        if (c.cap_crossed_at >= 0) {
            // A cap of 100k + 50 lets k entries of 100 bytes through, since 100k fits, and entry k
            // brings the total to 100k + 100, over the cap. For k = 37 the cap is 3750, and entry
            // 37, d2/f37, crosses it.
            limits.max_total_bytes = 100 * c.cap_crossed_at + 50;
        }
        // With 1, 3 and 8 threads the same stream is split into different groups, so the verdict
        // must not depend on where the groups fall.
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message()
                         << "malformed " << c.malformed_at << " cap " << c.cap_crossed_at
                         << " below a file " << c.under_a_file_at << " threads " << threads);
            ScratchDir dir;
            auto result = extract(stream.bytes, dir.path() / "out", limits, threads);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, c.expected);
            if (!c.crossing.empty()) {
                EXPECT_EQ(result.error().text,
                          "taille totale extraite dépasserait la limite autorisée (" +
                              std::to_string(limits.max_total_bytes) + " octets) en traitant " +
                              c.crossing);
            }
        }
    }
}

// One pool serves extraction after extraction, each with its own verdict. A failure leaves
// batches in flight on the pool, which outlives the extraction that handed them over.
TEST(Extract, OnePoolServesManyExtractions) {
    constexpr int kEntries = 200;
    // Builds 200 entries of 3000 bytes in folders of 16, with a malformed record at
    // `malformed_at`, or none for -1.
    const auto stream_of = [](int malformed_at) {
        const std::vector<std::uint8_t> malformed{0xff, 0xff};  // block type 3
        StreamBuilder stream(kEntries);
        for (int i = 0; i < kEntries; ++i) {
            const std::string name = "d" + std::to_string(i / 16) + "/f" + std::to_string(i);
            if (i == malformed_at) {
                stream.entry(name, 0, 0100644, malformed);
            } else {
                stream.file(name, std::string(3000, static_cast<char>('a' + i % 26)));
            }
        }
        return stream.bytes;
    };
    const std::vector<std::uint8_t> good = stream_of(-1);
    const std::vector<std::uint8_t> bad = stream_of(150);
    // One pool of three workers serves all six rounds.
    WorkPool pool(3);
    ScratchDir dir;
    // Rounds alternate, starting with a failure, so each good round follows a failed one on the
    // same pool. It must still restore every file, checked through the last one, d12/f199, whose
    // letter is 'a' + 199 % 26, i.e. 'r'.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const bool fails = round % 2 == 0;
        SpanReader reader(fails ? bad : good);
        const fs::path dest = dir.path() / ("out" + std::to_string(round));
        // This overload takes the pool instead of a thread count, and the pool outlives each call.
        auto result = extract_archive_with_limits(reader, dest, kDefaultExtractLimits, pool);
        ASSERT_EQ(result.has_value(), !fails);
        if (fails) {
            EXPECT_EQ(result.error().kind, Kind::InvalidArchive);
        } else {
            const std::string last(3000, static_cast<char>('a' + 199 % 26));
            EXPECT_EQ(read_bytes(dest / "d12" / "f199"),
                      std::vector<std::uint8_t>(last.begin(), last.end()));
        }
    }
}

// Folder modes are set at the end, each folder after its content and deepest first, also past
// the depth down to which the pass holds folders open. A folder its owner may not search would
// hide the way back up once its mode is set.
TEST(Extract, DeepFoldersReceiveTheirModesAfterTheirContent) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can look into folders their owner may not search";
    }
    // 45 nested folders named d under top; chain[i] is the path down to level i + 1, so chain[0]
    // is "top/d".
    std::vector<std::string> chain;
    std::string path = "top";
    for (int depth = 0; depth < 45; ++depth) {
        path += "/d";
        chain.push_back(path);
    }
    // Files at the bottom and half way down, a branch beside the chain past the held depth.
    const std::string branch = chain[39] + "/side";
    // The chain's 45 folders plus six other records: top, f, g, the branch, h and i.
    StreamBuilder stream(static_cast<std::uint32_t>(chain.size() + 6));
    stream.folder("top", 040700);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // Cycles through 0600, 0500 and 0711. The owner cannot search a 0600 folder or write into
        // a 0500 one, so either mode set too early would block what is still to be made below it.
        stream.folder(chain[i], i % 3 == 0 ? 040600 : i % 3 == 1 ? 040500 : 040711);
    }
    stream.file(chain.back() + "/f", "bottom")
        .file(chain[20] + "/g", "half way")
        .folder(branch, 040300)
        .file(branch + "/h", "beside");
    stream.file("top/i", "at the top");
    SharedScratchDir dir;
    const fs::path dest = dir.path() / "out";
    // Restored as an unprivileged user, who, unlike root, is held to these modes. Root then reads
    // the result.
    auto status = run_unprivileged([&] { return extract(stream.bytes, dest) ? 0 : 1; });
    if (!status) {
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    }
    ASSERT_EQ(*status, 0);
    const Tree tree = snapshot(dest);
    EXPECT_EQ(tree.at("top").perm, 0700u);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(chain[i]);
        EXPECT_EQ(tree.at(chain[i]).perm, i % 3 == 0 ? 0600u : i % 3 == 1 ? 0500u : 0711u);
    }
    EXPECT_EQ(tree.at(branch).perm, 0300u);
    EXPECT_EQ(tree.at(chain.back() + "/f").content, "bottom");
    EXPECT_EQ(tree.at(chain[20] + "/g").content, "half way");
    EXPECT_EQ(tree.at(branch + "/h").content, "beside");
    EXPECT_EQ(tree.at("top/i").content, "at the top");
}

TEST(Extract, MemoryDoesNotGrowWithEntriesNamingTheSameFolder) {
    // Heap figures of the calling thread's arena; a sanitizer's allocator reports none.
    if (::mallinfo2().uordblks == 0) {
        GTEST_SKIP() << "no heap figures with this allocator";
    }
    // Ten components of 200 letters joined by slashes: a name of 2009 bytes.
    std::string name;
    for (int i = 0; i < 10; ++i)
        name += (i ? "/" : "") + std::string(200, static_cast<char>('a' + i));
    // StreamBuilder(0) writes a zero count first; skipping those four bytes leaves one bare record
    // for RepeatingReader to repeat.
    const auto record = StreamBuilder(0).folder(name, 040750).bytes;
    const std::vector<std::uint8_t> one(record.begin() + 4, record.end());
    ScratchDir dir;
    const std::size_t before = ::mallinfo2().uordblks;
    std::size_t peak = before;
    // 40000 records of over 2 KiB each add up to about 80 MB of names, far more than the 8 MiB
    // allowed, so the restore cannot keep every entry it has read. The heap is sampled before each
    // read.
    RepeatingReader reader(40000, one,
                           [&] { peak = std::max<std::size_t>(peak, ::mallinfo2().uordblks); });
    auto result = extract_archive_with_limits(reader, dir.path() / "out", kDefaultExtractLimits, 1);
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(peak - before, std::size_t{8} << 20);
    // Repeating the record changes nothing on disk: the folder exists once, with its stored mode.
    EXPECT_EQ(snapshot(dir.path() / "out").at(name).perm, 0750u);
}

TEST(Extract, AllocationFailureIsAnIoErrorNotAnAbort) {
    StreamBuilder stream(40);
    for (int i = 0; i < 40; ++i)
        stream.file("d/f" + std::to_string(i), std::string(5000, 'z'));
    // The allocation fails on the first, third or thirtieth read, with one thread and with eight.
    // Each time it must come back as an I/O error of kind OutOfMemory, not end the process.
    for (int fail_at : {1, 3, 30}) {
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(testing::Message() << "read " << fail_at << " threads " << threads);
            ScratchDir dir;
            int reads = 0;
            WatchedReader reader(stream.bytes, [&] {
                if (++reads == fail_at)
                    throw std::bad_alloc();
            });
            auto result = extract_archive_with_limits(reader, dir.path() / "out",
                                                      kDefaultExtractLimits, threads);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, Kind::Io);
            EXPECT_EQ(result.error().io.kind, IoErrorKind::OutOfMemory);
        }
    }
}

TEST(SpanReader, EmptyReadsTouchNoMemory) {
    // An empty entry's buffer has no storage: a sanitizer build stops on a null copy.
    SpanReader empty({});
    EXPECT_EQ(empty.read({}).value(), 0u);
    const std::vector<std::uint8_t> bytes{1, 2};
    SpanReader reader(bytes);
    EXPECT_EQ(reader.read({}).value(), 0u);
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(reader.read(out).value(), 2u);
    // Once the two bytes are taken, further reads return 0 rather than failing.
    EXPECT_EQ(reader.read(out).value(), 0u);
}

// ---- building ----

TEST(Build, FolderContentIsSortedBytewiseAndDepthFirst) {
    ScratchDir dir;
    const fs::path d = dir.path() / "d";
    fs::create_directories(d / "a");
    for (const char* name : {"b", "B", ".h"})
        write_file(d / name, name);
    write_file(d / "a" / "x", "x");
    std::vector<ArchiveEntry> entries;
    std::vector<ArchiveWarning> warnings;
    ASSERT_TRUE(walk_dir(d, "d", entries, warnings));
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    // Bytewise order puts '.' (0x2e) before 'B' (0x42), 'B' before 'a' (0x61) and 'a' before 'b'
    // (0x62). d/a's content comes right after d/a, before its next sibling.
    EXPECT_EQ(names, (std::vector<std::string>{"d/.h", "d/B", "d/a", "d/a/x", "d/b"}));
    EXPECT_TRUE(warnings.empty());
}

TEST(Build, StreamIsLaidOutRecordByRecord) {
    ScratchDir dir;
    write_file(dir.path() / "f", "hello");
    ::chmod((dir.path() / "f").c_str(), 0640);
    fs::create_directory(dir.path() / "d");
    ::chmod((dir.path() / "d").c_str(), 0750);
    write_file(dir.path() / "d" / "e", "");
    ::chmod((dir.path() / "d" / "e").c_str(), 0600);
    BuildResult result;
    // The two inputs keep the order given and are named by their last component, so the folder's
    // child is "d/e".
    const auto bytes = build({dir.path() / "f", dir.path() / "d"}, &result);
    EXPECT_EQ(result.entry_count, 3u);
    const auto expected = StreamBuilder(3)
                              .file("f", "hello", 0100640)
                              .folder("d", 040750)
                              .file("d/e", "", 0100600)
                              .bytes;
    // The whole stream must equal the records StreamBuilder makes, so any change in layout, order
    // or stored modes shows up here.
    EXPECT_EQ(bytes, expected);
    // With no inputs, the stream is only a count of zero in four bytes.
    EXPECT_EQ(build({}), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Build, SkippedInputsGiveOneWarningEach) {
    ScratchDir dir;
    const fs::path& root = dir.path();
    fs::create_directory(root / "d");
    write_file(root / "d" / "kept", "k");
    write_file(root / "target", "t");
    fs::create_symlink(root / "target", root / "link");
    fs::create_symlink(root / "target", root / "d" / "link");
    const fs::path bad_name = root / "bad\xff";
    write_file(bad_name, "b");
    write_file(root / "d" / "bad\xfe", "b");
    ::mkfifo((root / "fifo").c_str(), 0644);
    ::mkfifo((root / "d" / "fifo").c_str(), 0644);
    // A bound Unix socket leaves a socket file in d, a kind the build must skip.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root / "d" / "sock").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    BuildResult result;
    // The warnings come in the order of these inputs, with d's children in bytewise order:
    // bad\xfe, fifo, link, sock. kept becomes an entry instead.
    const auto bytes = build({root / "missing", root / "link", fs::path("/"), bad_name,
                              root / "fifo", root / "d", fs::path("/dev/null")},
                             &result);
    ::close(sock);
    // "/" draws the same warning as a name that is not UTF-8. A missing input only warns, with the
    // OS error text.
    const std::vector<ArchiveWarning> expected{
        {root / "missing", "inaccessible : No such file or directory (os error 2)"},
        {root / "link", "lien symbolique ignoré (non suivi)"},
        {"/", "nom de fichier non-UTF8, ignoré"},
        {bad_name, "nom de fichier non-UTF8, ignoré"},
        {root / "fifo", "fichier spécial ignoré (ni fichier ni dossier)"},
        {root / "d" / "bad\xfe", "nom de fichier non-UTF8, ignoré"},
        {root / "d" / "fifo", "fichier spécial ignoré (ni fichier ni dossier)"},
        {root / "d" / "link", "lien symbolique ignoré (non suivi)"},
        {root / "d" / "sock", "fichier spécial ignoré (ni fichier ni dossier)"},
        {"/dev/null", "fichier spécial ignoré (ni fichier ni dossier)"},
    };
    EXPECT_EQ(result.warnings, expected);
    // Modes are read back with stat, so the expected records hold whatever modes the folder and
    // the file got at creation.
    struct stat folder {
    }, kept{};
    ::stat((root / "d").c_str(), &folder);
    ::stat((root / "d" / "kept").c_str(), &kept);
    // Only d and d/kept remain; no skipped input leaves a record.
    EXPECT_EQ(bytes,
              StreamBuilder(2).folder("d", folder.st_mode).file("d/kept", "k", kept.st_mode).bytes);
}

TEST(Build, UnreadableStatusWarnsButUnreadableContentFailsForAnUnprivilegedUser) {
    SharedScratchDir dir;
    const fs::path closed = dir.path() / "closed";
    const fs::path secret = dir.path() / "secret";
    fs::create_directory(closed);
    write_file(secret, "s");
    // Listable but not searchable: the children's status cannot be read.
    const fs::path blind = dir.path() / "blind";
    fs::create_directory(blind);
    write_file(blind / "a", "a");
    write_file(blind / "b", "b");
    // The same one level down.
    const fs::path outer = dir.path() / "outer";
    fs::create_directories(outer / "closed");
    const fs::path files = dir.path() / "files";
    fs::create_directories(files);
    write_file(files / "open", "o");
    write_file(files / "secret", "s");
    for (const fs::path& path : {closed, secret, outer / "closed", files / "secret"}) {
        ::chmod(path.c_str(), 0);
    }
    ::chmod(blind.c_str(), 0644);
    auto status = run_unprivileged([&] {
        VectorWriter listing;
        // Unreadable status only warns: blind is stored on its own as one entry, with one
        // "Permission denied" warning per child.
        auto partial = build_archive(std::vector<fs::path>{blind}, listing);
        const std::string denied = "inaccessible : Permission denied (os error 13)";
        // The return codes tell the failed check apart: 3 for the listing, 1 for a wrong error
        // kind, 2 for a wrong path.
        if (!partial || partial->entry_count != 1 ||
            partial->warnings !=
                std::vector<ArchiveWarning>{{blind / "a", denied}, {blind / "b", denied}}) {
            return 3;
        }
        // The failure names what could not be read.
        const std::pair<fs::path, fs::path> unreadable[] = {{closed, closed},
                                                            {secret, secret},
                                                            {outer, outer / "closed"},
                                                            {files, files / "secret"}};
        for (const auto& [input, named] : unreadable) {
            VectorWriter writer;
            auto result = build_archive(std::vector<fs::path>{input}, writer);
            if (result || result.error().kind != Kind::Io ||
                result.error().io.kind != IoErrorKind::PermissionDenied) {
                return 1;
            }
            if (result.error().source != named) {
                return 2;
            }
        }
        return 0;
    });
    if (!status) {
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    }
    EXPECT_EQ(*status, 0);
}

// Past a depth the walk no longer holds every folder above open: the deeper folders and files
// are opened by their paths, and still stored whole.
TEST(Build, DeepTreeIsStoredWhole) {
    ScratchDir dir;
    // 100 levels below top, with one file at the bottom and one a single level down.
    fs::path deepest = dir.path() / "top";
    for (int depth = 0; depth < 100; ++depth) {
        deepest /= "d";
    }
    fs::create_directories(deepest);
    write_file(deepest / "f", "bottom");
    write_file(dir.path() / "top" / "d" / "g", "near the top");
    const auto bytes = build({dir.path() / "top"});
    ScratchDir out;
    ASSERT_TRUE(extract(bytes, out.path() / "out"));
    // Comparing snapshots checks the names, kinds, modes and content of the whole tree.
    EXPECT_EQ(snapshot(out.path() / "out" / "top"), snapshot(dir.path() / "top"));
}

// The entry names of a stream, in order.
std::vector<std::string> entry_names(const std::vector<std::uint8_t>& stream) {
    // Reads `size` bytes at `at` as a big-endian number. at() throws if the stream is too short.
    auto be = [&](std::size_t at, int size) {
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i)
            value = value << 8 | stream.at(at + static_cast<std::size_t>(i));
        return value;
    };
    std::vector<std::string> names;
    std::size_t at = 4;
    // Layout read here: a four-byte count, then for each record a two-byte name length and the
    // name, five bytes this walk skips, and an eight-byte length followed by that many data bytes.
    // For example, a record named "f" with 3 data bytes spans 2 + 1 + 5 + 8 + 3 = 19 bytes.
    for (std::uint64_t left = be(0, 4); left > 0; --left) {
        const auto length = static_cast<std::size_t>(be(at, 2));
        names.emplace_back(reinterpret_cast<const char*>(stream.data()) + at + 2, length);
        at += 2 + length + 1 + 4;
        at += 8 + static_cast<std::size_t>(be(at, 8));
    }
    // Every byte must be accounted for: nothing may follow the last record.
    EXPECT_EQ(at, stream.size());
    return names;
}

// Folders are opened and listed ahead of the walk, on other threads: many siblings, more than
// are ever taken ahead, a chain deeper than the folders held open, and skipped entries among
// them. The order and the warnings must be those of the walk done in turn, whatever the
// threads, and the descriptors stay bounded.
TEST(Build, FoldersTakenAheadKeepTheWalksOrderWarningsAndDescriptorBound) {
    ScratchDir dir;
    const fs::path root = dir.path() / "root";
    // 600 siblings; every third holds a file. Every 50th, 12 in all, adds three skipped entries: a
    // link to it, a folder whose name is not UTF-8, and a FIFO in its inner folder.
    for (int i = 0; i < 600; ++i) {
        const fs::path sibling = root / "wide" / ("s" + std::to_string(i));
        fs::create_directories(sibling / "inner");
        if (i % 3 == 0)
            write_file(sibling / "f", std::to_string(i));
        if (i % 50 == 0) {
            fs::create_symlink(sibling, root / "wide" / ("s" + std::to_string(i) + "-link"));
            fs::create_directory(root / "wide" / ("s" + std::to_string(i) + "-bad\xff"));
            ::mkfifo((sibling / "inner" / "fifo").c_str(), 0644);
        }
    }
    fs::path deep = root / "deep";
    // A chain 90 folders deep, each level with a side folder holding a file.
    for (int depth = 0; depth < 90; ++depth) {
        deep /= "d";
        fs::create_directories(deep / "side");
        write_file(deep / "side" / "f", "x");
    }
    std::vector<ArchiveEntry> walked;
    std::vector<ArchiveWarning> walk_warnings;
    ASSERT_TRUE(walk_dir(root, "root", walked, walk_warnings));
    // walk_dir lists what is below root, while the build also records root itself, so the expected
    // names start with it.
    std::vector<std::string> expected{"root"};
    for (const ArchiveEntry& entry : walked)
        expected.push_back(entry.name);

    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    // The walk's folders, those taken ahead and those of the entries in flight, with room for
    // the workers' files and the test's own.
    low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 400);
    // Lowered to at most 400 descriptors, so taking all 600 siblings ahead at once, each holding a
    // descriptor, would run out.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::optional<std::vector<std::uint8_t>> first;
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        BuildResult result;
        const auto bytes = build({root}, &result, threads);
        EXPECT_EQ(entry_names(bytes), expected);
        EXPECT_EQ(result.warnings, walk_warnings);
        // The bytes must match across 1, 2 and 8 threads; the first build serves as the reference.
        if (first)
            EXPECT_EQ(bytes, *first) << "the archive depends on the number of threads";
        else
            first = bytes;
    }
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    // Three warnings for each of the 12 siblings whose number is a multiple of 50.
    EXPECT_EQ(walk_warnings.size(), 3u * 12u);
}

// Passes the stream on, calling `watch` with the length of each write and the stream's length
// after it: for someone else to act on the sources while they are being read.
class WatchingWriter final : public ByteWriter {
  public:
    explicit WatchingWriter(std::function<void(std::size_t, std::uint64_t)> watch)
        : watch_(std::move(watch)) {}
    // The watcher runs after the write, with the stream's length after it. Whatever it does cannot
    // change the result passed back.
    std::expected<void, IoError> write(std::span<const std::uint8_t> data) override {
        auto ok = inner.write(data);
        watch_(data.size(), inner.position());
        return ok;
    }
    // Overwrites go through without calling the watcher.
    std::expected<void, IoError> overwrite(std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override {
        return inner.overwrite(offset, data);
    }
    std::uint64_t position() const override { return inner.position(); }
    // Public so tests can read the bytes written.
    VectorWriter inner;

  private:
    std::function<void(std::size_t, std::uint64_t)> watch_;
};

TEST(Build, SourceThatChangesWhileReadFailsShortOrIsStoredAtItsOpeningSize) {
    // Incompressible, so that the first block written means the file is open and still being
    // read: far more blocks than are read ahead.
    const std::size_t size = 16 * kCompressBlockSize + 7;
    std::string content(size, '\0');
    std::mt19937 rng(5);
    for (char& c : content)
        c = static_cast<char>(rng());
    struct Case {
        const char* label;
        std::size_t resized_to;
        bool fails;
    };
    for (const Case& c :
         {Case{"shrinks", 2 * kCompressBlockSize + 100, true}, Case{"grows", 2 * size, false}}) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const fs::path source = dir.path() / "f";
        write_file(source, content);
        bool resized = false;
        WatchingWriter writer([&](std::size_t, std::uint64_t length) {
            // Only the first write past one block's length resizes, once, guarded by `resized`.
            // resize_file cuts the file or extends it with zeros.
            if (!resized && length > kCompressBlockSize) {
                resized = true;
                fs::resize_file(source, c.resized_to);
            }
        });
        auto built =
            build_archive(std::vector<fs::path>{source}, writer, BuildOptions{.threads = 1});
        // EXPECT rather than ASSERT lets the next case run. error() is read only when the build
        // did fail.
        if (c.fails) {
            EXPECT_FALSE(built.has_value()) << "stored torn";
            if (!built) {
                EXPECT_EQ(built.error().kind, Kind::Io);
                EXPECT_EQ(built.error().io.kind, IoErrorKind::UnexpectedEof);
                EXPECT_EQ(built.error().io.display(),
                          "le fichier source est plus court que sa taille initiale");
            }
            continue;
        }
        ASSERT_TRUE(built.has_value());
        ScratchDir out;
        ASSERT_TRUE(extract(writer.inner.bytes, out.path() / "out"));
        const std::string restored = snapshot(out.path() / "out").at("f").content;
        EXPECT_EQ(restored.size(), size);
        // The bytes past the opening size, zeros from the resize, must not appear.
        EXPECT_TRUE(restored == content);
    }
}

// Opens of the files of one folder, by anyone, counted as they come.
class OpenCounter {
  public:
    // An inotify watch on the folder for IN_OPEN. It is non-blocking so the read loop below can
    // drain the events and stop.
    explicit OpenCounter(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN), 0);
    }

    // Waits until `count` files were opened, or `limit` has passed; returns how many were.
    std::size_t wait_for(std::size_t count, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // Aligned for inotify_event, because the events are read in place from the buffer.
        alignas(inotify_event) char buffer[64 * 1024];
        while (opened_ < count && std::chrono::steady_clock::now() < end) {
            // Waits at most 10 ms for events, so the deadline is checked often.
            pollfd ready{fd_.get(), POLLIN, 0};
            ::poll(&ready, 1, 10);
            // Reads until the non-blocking descriptor has nothing left and returns -1.
            for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    // The folder's own opening has no name.
                    opened_ += event->len > 0 ? 1 : 0;
                    // Each event is its header plus `len` bytes of name, so this steps to the next
                    // one.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }
        // May be below `count` if the limit passed first.
        return opened_;
    }

  private:
    UniqueFd fd_;
    std::size_t opened_ = 0;
};

TEST(Build, FilesAfterALargeOneAreCompressedWhileItIsWritten) {
    ScratchDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root);
    std::mt19937 rng(3);
    std::string text;
    // Lines of text compress, unlike the random content elsewhere; the text is cut to exactly
    // eight blocks.
    while (text.size() < 8 * kCompressBlockSize)
        text += "ligne " + std::to_string(rng() % 100000) + " du grand fichier\n";
    text.resize(8 * kCompressBlockSize);
    write_file(root / "a", text);
    constexpr std::size_t kSmall = 300;
    // Names s1000 to s1299 all have the same length, so bytewise order keeps them in number order,
    // all after "a".
    for (std::size_t i = 0; i < kSmall; ++i)
        write_file(root / ("s" + std::to_string(1000 + i)), text.substr(i * 3000, 2000));
    // Reference built on one thread, compared with the watched two-thread build at the end.
    const auto one_thread = build({root}, nullptr, 1);

    // The large file's blocks are the only long writes. By its last one, the walk is long over
    // and every small file can have been handed to the two workers.
    OpenCounter opens(root);
    std::size_t opened_by_last_block = 0;
    int blocks = 0;
    // Writes over 64 KiB count as the large file's blocks. The first block is held for 100 ms. At
    // the eighth, the watcher waits up to five seconds for every file, a and the 300 small ones,
    // to have been opened.
    WatchingWriter writer([&](std::size_t size, std::uint64_t) {
        if (size <= 64 * 1024)
            return;
        if (++blocks == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (blocks == 8)
            opened_by_last_block = opens.wait_for(1 + kSmall, std::chrono::seconds(5));
    });
    ASSERT_TRUE(build_archive(std::vector<fs::path>{root}, writer, BuildOptions{.threads = 2}));
    EXPECT_EQ(opened_by_last_block, 1 + kSmall)
        << "the workers waited for the large file to be written";
    // The watching and waiting must change nothing in the bytes.
    EXPECT_EQ(writer.inner.bytes, one_thread);
}

// ---- round trips ----

void make_tree(const fs::path& root) {
    std::mt19937 rng(11);
    fs::create_directories(root / "nested" / "deeper" / "deepest");
    fs::create_directories(root / "empty folder");
    // Non-ASCII folder and file names, valid UTF-8, so they are stored rather than skipped.
    fs::create_directories(root / "café ☕" / "日本");
    write_file(root / "empty", "");
    write_file(root / "café ☕" / "日本" / "résumé.txt", "été\n");
    std::string text;
    while (text.size() < 200000)
        text += "ligne " + std::to_string(rng() % 1000) + " du fichier\n";
    write_file(root / "nested" / "text", text);
    // Mostly zeros with random islands, across several blocks.
    std::string sparse(5 * kCompressBlockSize + 123, '\0');
    for (int island = 0; island < 40; ++island) {
        // Islands start at least 4096 bytes before the end, so each fits whole.
        const std::size_t at = rng() % (sparse.size() - 4096);
        for (std::size_t i = 0; i < 4096; ++i)
            sparse[at + i] = static_cast<char>(rng());
    }
    write_file(root / "nested" / "deeper" / "sparse", sparse);
    for (int i = 0; i < 50; ++i) {
        write_file(
            root / "nested" / "deeper" / "deepest" / ("f" + std::to_string(i)),
            std::string(static_cast<std::size_t>(rng() % 3000), static_cast<char>('a' + i % 26)));
    }
    // Large files among small ones, more blocks than one thread has in hand at once, with
    // lengths at and around the block size.
    fs::create_directories(root / "mixed");
    // Sizes one below, at and one past the block size, plus whole and partial multiples of it.
    const std::size_t large_sizes[] = {kCompressBlockSize + 1, 3 * kCompressBlockSize + 5,
                                       kCompressBlockSize, 2 * kCompressBlockSize,
                                       kCompressBlockSize - 1};
    for (std::size_t i = 0; i < std::size(large_sizes); ++i) {
        std::string large;
        while (large.size() < large_sizes[i])
            large += std::to_string(rng()) + (rng() % 4 == 0 ? "\n" : " ");
        large.resize(large_sizes[i]);
        write_file(root / "mixed" / ("large" + std::to_string(i)), large);
        for (int j = 0; j < 20; ++j) {
            write_file(root / "mixed" / ("large" + std::to_string(i) + "-" + std::to_string(j)),
                       large.substr(static_cast<std::size_t>(j) * 1000, rng() % 2000));
        }
    }
    // The chmods below come after all writes, so the file in the 0555 folder is already in place.
    write_file(root / "run.sh", "#!/bin/sh\n");
    ::chmod((root / "run.sh").c_str(), 0755);
    ::chmod((root / "empty").c_str(), 0600);
    ::chmod((root / "nested" / "text").c_str(), 0640);
    ::chmod((root / "nested" / "deeper").c_str(), 0700);
    // No write permission for the owner, yet its content must come back.
    ::chmod((root / "café ☕" / "日本").c_str(), 0555);
}

TEST(RoundTrip, GeneratedTreeComesBackByteForByteAndModeForMode) {
    ScratchDir dir;
    const fs::path source = dir.path() / "src";
    make_tree(source);
    write_file(dir.path() / "loose", "single file");
    // The same inputs built on 1, 8 and 2 threads must give the same bytes.
    const auto one_thread = build({source, dir.path() / "loose"}, nullptr, 1);
    const auto many_threads = build({source, dir.path() / "loose"}, nullptr, 8);
    EXPECT_EQ(one_thread, many_threads) << "the archive depends on the number of threads";
    EXPECT_EQ(build({source, dir.path() / "loose"}, nullptr, 2), many_threads);

    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        const fs::path dest = dir.path() / ("out" + std::to_string(threads));
        // The eight-thread archive is restored with one worker and with eight, each into its own
        // folder.
        ASSERT_TRUE(extract(many_threads, dest, kDefaultExtractLimits, threads));
        Tree expected = snapshot(source);
        // A folder input is restored under its own name, src, and a file input at the top.
        Tree restored = snapshot(dest / "src");
        EXPECT_EQ(restored, expected);
        EXPECT_EQ(snapshot(dest).at("loose").content, "single file");
    }
}

TEST(RoundTrip, SameFinalNameTwiceOverwritesFilesAndMergesFolders) {
    ScratchDir dir;
    const fs::path& root = dir.path();
    for (const char* side : {"one", "two"}) {
        fs::create_directories(root / side / "dup");
        write_file(root / side / "x", side);
        write_file(root / side / "dup" / side, side);
    }
    // Both x inputs are named "x" and both dup inputs "dup". The later file replaces the earlier
    // one, and the two folders' contents are merged.
    const auto bytes =
        build({root / "one" / "x", root / "two" / "x", root / "one" / "dup", root / "two" / "dup"});
    ScratchDir out;
    ASSERT_TRUE(extract(bytes, out.path() / "out"));
    const Tree tree = snapshot(out.path() / "out");
    EXPECT_EQ(tree.at("x").content, "two");
    EXPECT_EQ(tree.at("dup/one").content, "one");
    EXPECT_EQ(tree.at("dup/two").content, "two");
    // x, dup, dup/one and dup/two, and nothing else.
    EXPECT_EQ(tree.size(), 4u);
}

TEST(RoundTrip, EmptyFileAndEmptyFolderAreEntriesOfTheirOwn) {
    ScratchDir dir;
    write_file(dir.path() / "e", "");
    fs::create_directory(dir.path() / "d");
    BuildResult result;
    const auto bytes = build({dir.path() / "e", dir.path() / "d"}, &result);
    // The empty file and the empty folder are both records, not dropped for having no content.
    EXPECT_EQ(result.entry_count, 2u);
    ScratchDir out;
    ASSERT_TRUE(extract(bytes, out.path() / "out"));
    // The source folder holds only e and d, so the whole restored tree must match it.
    EXPECT_EQ(snapshot(out.path() / "out"), snapshot(dir.path()));
}

}  // namespace
}  // namespace kestrune
