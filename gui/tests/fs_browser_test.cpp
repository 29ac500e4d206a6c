/*
 * Checks the file browser helpers against real temporary folders: size and type labels, breadcrumb
 * segments, display text for bytes that are not valid UTF-8, directory listings and their order,
 * the root places, mount children, path descriptions and the folder a typed path opens. A Scratch
 * object makes a uniquely named temporary folder, fills it with files and folders of given sizes,
 * and removes it when destroyed, so each test sees only what it made. Most tests are tables of
 * cases run under SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "fs_browser.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::fs_browser {
namespace {

namespace fs = std::filesystem;

// Owns one temporary folder for the length of a test; file and folder return full path strings, so
// expectations can be built from them.
class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "kestrune-fsb-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
        // std::string whose data() is passed.
        path_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name, std::size_t size = 0) const {
        const fs::path p = path_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file
        // holds exactly size 'x' bytes before its path is returned; size 0 makes an empty file.
        std::ofstream(p) << std::string(size, 'x');
        return p.string();
    }
    std::string folder(const std::string& name) const {
        // create_directories also makes intermediate folders, so a name such as "deep/a" works.
        fs::create_directories(path_ / name);
        return (path_ / name).string();
    }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
};

// Reduces a listing to its names, so the whole order can be compared with one vector equality.
std::vector<std::string> names(const std::vector<EntryInfo>& entries) {
    std::vector<std::string> out;
    for (const EntryInfo& e : entries) {
        out.push_back(e.name);
    }
    return out;
}

// Below 1024 the count is printed as is; from there it is divided and shown with one decimal. 1536
// / 1024 gives 1.5 Ko. 1048575 stays in Ko as 1024.0 because the unit only steps at 1048576. 1 <<
// 52 stays in To as 4096.0, so no larger unit follows To.
TEST(FormatSize, Boundaries) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 o"},
        {1, "1 o"},
        {1023, "1023 o"},
        {1024, "1.0 Ko"},
        {1536, "1.5 Ko"},
        {1048575, "1024.0 Ko"},
        {1048576, "1.0 Mo"},
        {5ull << 40, "5.0 To"},
        {1ull << 52, "4096.0 To"},
        {1126, "1.1 Ko"},  // 1.0996…: rounds up
        {1075, "1.0 Ko"},  // 1.0498…: rounds down
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(format_size(bytes), text);
    }
}

// Only the text after the last dot of the final component counts. A leading dot, a trailing dot,
// no dot, or a dot only in a parent folder gives the bare label. The suffix is upper-cased,
// non-ASCII letters included (ß becomes SS), and a suffix that is not valid text gives the bare
// label.
TEST(ExtensionLabel, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"photo.jpg", "Fichier JPG"},  {"/tmp/a.tar.gz", "Fichier GZ"},
        {".bashrc", "Fichier"},        {"notes.", "Fichier"},
        {"README", "Fichier"},         {"x.straße", "Fichier STRASSE"},
        {"/home/u.d/file", "Fichier"}, {"bad.\xff", "Fichier"},
    };
    for (const auto& [path, label] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(extension_label(path), label);
    }
}

// The first segment is the root places entry, with an empty path; an absolute path then adds "/"
// and one segment per component. Doubled slashes collapse, "." and ".." get no segment of their
// own, and ".." stays in the paths of the segments after it, as "/home/../etc" shows. A relative
// path has no "/" segment.
TEST(Breadcrumbs, Cases) {
    using S = std::vector<BreadcrumbSegment>;
    const BreadcrumbSegment top{"Poste de travail", ""};
    const std::pair<const char*, S> cases[] = {
        {"", S{top}},
        {"/", S{top, {"/", "/"}}},
        {"/home/user/", S{top, {"/", "/"}, {"home", "/home"}, {"user", "/home/user"}}},
        {"/home/../etc", S{top, {"/", "/"}, {"home", "/home"}, {"etc", "/home/../etc"}}},
        {"docs/a", S{top, {"docs", "docs"}, {"a", "docs/a"}}},
        {"//usr/./lib", S{top, {"/", "/"}, {"usr", "/usr"}, {"lib", "/usr/lib"}}},
        {"./x", S{top, {"x", "./x"}}},
        // Labels are display text; paths keep the bytes.
        {"/caf\xe9/b", S{top, {"/", "/"}, {"caf\uFFFD", "/caf\xe9"}, {"b", "/caf\xe9/b"}}},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(breadcrumb_segments(path), expected);
    }
}

// Valid UTF-8 passes through unchanged; a stray byte becomes the three bytes of U+FFFD.
TEST(DisplayText, InvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(to_display_text("ok é"), "ok é");
    EXPECT_EQ(to_display_text("a\xff"
                              "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated sequence is one replacement; the byte after it starts afresh.
    EXPECT_EQ(to_display_text("\xE2\x82"
                              "x"),
              "\xEF\xBF\xBD"
              "x");
    // Here each of the three bytes becomes its own replacement, nine bytes in all, unlike the
    // truncated pair above, which counts as one.
    EXPECT_EQ(to_display_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Folders come first, then files, and each group is ordered by lower-cased name. Folders show a
// dash for size and the kind "Dossier"; files take their size from format_size and their kind from
// extension_label.
TEST(ListDirectory, FoldersFirstThenFilesByLowerCaseKey) {
    Scratch dir;
    for (const char* f : {"b", "A", "c.txt", "B.txt"}) {
        dir.file(f, 3);
    }
    dir.folder("Z");
    const auto listed = list_directory(dir.str());
    ASSERT_TRUE(listed);
    // A byte-wise sort would put "A" and "B.txt" before "b"; this order holds only with a
    // case-folded key.
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"Z", "A", "b", "B.txt", "c.txt"}));
    const EntryInfo& z = (*listed)[0];
    EXPECT_EQ(z.kind, "Dossier");
    EXPECT_EQ(z.size, "—");
    EXPECT_TRUE(z.is_dir);
    EXPECT_EQ(z.path, dir.str() + "/Z");
    const EntryInfo& c = (*listed)[4];
    EXPECT_EQ(c.kind, "Fichier TXT");
    EXPECT_EQ(c.size, "3 o");
    EXPECT_FALSE(c.is_dir);
}

// A link to a folder is not followed. It is a file row whose kind comes from its own name (".d"
// gives "Fichier D") and whose size is the length of the link's target text, as lstat reports for
// a link. Names starting with a dot are listed like any other.
TEST(ListDirectory, LinkToFolderIsAFileRowAndHiddenNamesAreListed) {
    Scratch dir;
    const std::string target = dir.folder("real");
    fs::create_directory_symlink(target, dir.str() + "/link.d");
    dir.file(".hidden");
    const auto listed = list_directory(dir.str());
    ASSERT_TRUE(listed);
    ASSERT_EQ(names(*listed), (std::vector<std::string>{"real", ".hidden", "link.d"}));
    const EntryInfo& link = (*listed)[2];
    EXPECT_FALSE(link.is_dir);
    EXPECT_EQ(link.kind, "Fichier D");
    EXPECT_EQ(link.size, format_size(target.size()));
}

// A large folder is examined on several threads: every entry keeps its own status and its place.
TEST(ListDirectory, LargeFolderKeepsEachEntrysStatusAndOrder) {
    Scratch dir;
    // Every seventh entry is a folder, so a listing split across threads must still pair each
    // status with its own name.
    constexpr int kCount = 20000;
    std::vector<std::string> expected_folders;
    std::vector<std::string> expected_files;
    for (int i = 0; i < kCount; ++i) {
        const std::string name = "n" + std::to_string(i);
        // i % 7 == 0 makes folders of n0, n7, n14 and so on; the rest are files of 0 to 4 bytes
        // with a non-ASCII extension.
        if (i % 7 == 0) {
            dir.folder(name);
            expected_folders.push_back(name);
        } else {
            dir.file(name + ".Ü", static_cast<std::size_t>(i % 5));
            expected_files.push_back(name + ".Ü");
        }
    }
    // A byte sort gives the expected order here because every name is lower-case ASCII up to its
    // unique number, so the lower-case key and byte order agree.
    std::sort(expected_folders.begin(), expected_folders.end());
    std::sort(expected_files.begin(), expected_files.end());
    const auto listed = list_directory(dir.str());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), static_cast<std::size_t>(kCount));
    std::vector<std::string> expected = expected_folders;
    expected.insert(expected.end(), expected_files.begin(), expected_files.end());
    EXPECT_EQ(names(*listed), expected);
    for (const EntryInfo& e : *listed) {
        // stoi reads the number after the leading "n" and stops at the dot, mapping each name back
        // to the index that chose its status and size.
        const int i = std::stoi(e.name.substr(1));
        EXPECT_EQ(e.is_dir, i % 7 == 0) << e.name;
        if (!e.is_dir) {
            EXPECT_EQ(e.size, std::to_string(i % 5) + " o") << e.name;
            EXPECT_EQ(e.kind, "Fichier Ü") << e.name;
        }
    }
}

// A failed open reports the system text and errno after a French prefix: a regular file gives
// error 20, a missing path error 2.
TEST(ListDirectory, ErrorsCarryTheSystemText) {
    Scratch dir;
    const std::string file = dir.file("plain");
    EXPECT_EQ(list_directory(file).error(),
              "Impossible d'ouvrir ce dossier : Not a directory (os error 20)");
    EXPECT_EQ(list_directory(dir.str() + "/missing").error(),
              "Impossible d'ouvrir ce dossier : No such file or directory (os error 2)");
}

// The empty path lists the root places: the file system root first, then the folders found under
// /media, /mnt and /Volumes. USER and USERNAME are cleared for the call, so the result must not
// depend on a user name.
TEST(ListDirectory, RootPlacesWithoutUserName) {
    const char* user = std::getenv("USER");
    const char* username = std::getenv("USERNAME");
    const std::string saved_user = user ? user : "", saved_username = username ? username : "";
    ::unsetenv("USER");
    ::unsetenv("USERNAME");
    const auto places = list_directory("");
    // Restored before any assertion, so a failing check cannot leave the variables unset for later
    // tests.
    if (user)
        ::setenv("USER", saved_user.c_str(), 1);
    if (username)
        ::setenv("USERNAME", saved_username.c_str(), 1);
    ASSERT_TRUE(places);
    ASSERT_FALSE(places->empty());
    EXPECT_EQ(places->front(), (EntryInfo{"Système de fichiers (/)", "/", "—", "Lecteur", true}));
    std::vector<EntryInfo> expected{places->front()};
    for (const char* mount : {"/media", "/mnt", "/Volumes"}) {
        push_mount_children(mount, expected);
    }
    EXPECT_EQ(*places, expected);
    for (const EntryInfo& e : *places) {
        EXPECT_EQ(e.kind, "Lecteur");
        EXPECT_TRUE(e.is_dir);
    }
}

// Only direct child folders become drive rows: a plain file and a link to a folder are skipped.
// Rows are appended, and a missing parent adds nothing without failing, so the second call leaves
// the single row in place.
TEST(PushMountChildren, OnlyRealFoldersAsDrives) {
    Scratch dir;
    dir.folder("usb");
    dir.file("note");
    fs::create_directory_symlink(dir.str() + "/usb", dir.str() + "/alias");
    std::vector<EntryInfo> out;
    push_mount_children(dir.str(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (EntryInfo{"usb", dir.str() + "/usb", "—", "Lecteur", true}));
    push_mount_children(dir.str() + "/none", out);
    EXPECT_EQ(out.size(), 1u);
}

// describe_path follows links: "via" is described as the folder it reaches but keeps its own name
// and path. A missing path gives no value.
TEST(DescribePath, FollowsLinksAndNamesTheRoot) {
    Scratch dir;
    const std::string folder = dir.folder("docs");
    fs::create_directory_symlink(folder, dir.str() + "/via");
    const std::string file = dir.file("a.pdf", 2048);

    const auto via = describe_path(dir.str() + "/via");
    ASSERT_TRUE(via);
    EXPECT_EQ(*via, (EntryInfo{"via", dir.str() + "/via", "—", "Dossier", true}));
    // 2048 bytes is 2048 / 1024 = 2.0 Ko.
    EXPECT_EQ(describe_path(file), (EntryInfo{"a.pdf", file, "2.0 Ko", "Fichier PDF", false}));
    EXPECT_EQ(describe_path("/")->name, "/");
    EXPECT_FALSE(describe_path(dir.str() + "/gone"));
}

// The name is the last real component, ignoring trailing slashes and a final "."; a path ending in
// ".." or made only of slashes is named by the whole path. In each case the path field keeps the
// input unchanged.
TEST(DescribePath, NamesByTheLastComponentAndTheWholePathWithoutOne) {
    Scratch dir;
    dir.folder("docs/sub");
    const std::pair<std::string, std::string> cases[] = {
        {dir.str() + "/docs/", "docs"},
        {dir.str() + "/docs/.", "docs"},
        {dir.str() + "/docs//", "docs"},
        {dir.str() + "/docs/sub/..", dir.str() + "/docs/sub/.."},
        {"/", "/"},
        {"//", "//"},
    };
    for (const auto& [path, name] : cases) {
        SCOPED_TRACE(path);
        const auto info = describe_path(path);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->name, name);
        EXPECT_EQ(info->path, path);
    }
}

// With the NUL, the text before it names an existing entry; both functions refuse the whole path,
// and the listing reports error 22.
TEST(PathsWithANul, CannotBeExaminedOrListed) {
    Scratch dir;
    const std::string file = dir.file("secret");
    const std::string folder = dir.folder("docs");
    EXPECT_FALSE(describe_path(file + std::string("\0.txt", 5)));
    const auto listing = list_directory(folder + std::string("\0/x", 3));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "Impossible d'ouvrir ce dossier : Invalid argument (os error 22)");
}

// The folder a typed path opens is the one the system reaches: through a link, ".." leaves the
// link's target, not the folder that holds the link.
TEST(OpenedFolder, SpellsTheFolderTheSystemReachesWithoutParentSteps) {
    Scratch dir;
    dir.folder("docs");
    dir.folder("inp");
    dir.folder("deep/a");
    dir.folder("deep/inp");
    fs::create_directory_symlink(fs::path(dir.str()) / "deep" / "a", fs::path(dir.str()) / "link");
    // The resolved expectations start from the canonical scratch path, since opened_folder gives
    // the folder the system reaches, with links resolved.
    const std::string root = fs::canonical(dir.str()).string();
    const std::string d = dir.str();
    // "link/../inp" reaches deep/inp because ".." leaves the link's target, deep/a. A path with no
    // ".." step, one through a missing folder, or "..x", which is a name and not a parent step,
    // comes back as typed.
    const std::pair<std::string, std::string> cases[] = {
        {d + "/docs/../inp", root + "/inp"},
        {d + "/docs/../inp/./", root + "/inp"},
        {d + "/docs/..", root},
        {d + "/docs/../docs/../deep//inp", root + "/deep/inp"},
        {d + "/link/../inp", root + "/deep/inp"},
        {"/..", "/"},
        // Nothing to resolve, or nothing the system reaches: as typed.
        {d + "/./docs//", d + "/./docs//"},
        {d + "/link", d + "/link"},
        {d + "/missing/../inp", d + "/missing/../inp"},
        {d + "/inp/..x", d + "/inp/..x"},
    };
    for (const auto& [typed, opened] : cases) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(opened_folder(typed), opened);
        struct stat reached {};
        struct stat shown {};
        // Where the typed path exists, the opened spelling must reach the same inode, checking
        // each expectation against the system as well as the function.
        if (::stat(typed.c_str(), &reached) == 0) {
            ASSERT_EQ(::stat(opened.c_str(), &shown), 0);
            EXPECT_EQ(reached.st_ino, shown.st_ino) << "the same folder";
        }
    }
}

}  // namespace
}  // namespace kestrune::fs_browser
