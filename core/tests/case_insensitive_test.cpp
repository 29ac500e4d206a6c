// Entries that a case-insensitive destination (vfat, exFAT: USB sticks) takes for one file are
// written one after the other, the later one winning.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(SameFileKey, IsSharedExactlyByNamesThatMayBeOneFile) {
    const std::vector<std::pair<const char*, const char*>> same = {
        {"A", "a"},
        {"Photo.JPG", "photo.jpg"},
        {"É/x", "é/X"},
        {"ÿ", "Ÿ"},
        {"ΣΟΦΊΑ", "σοφία"},
        {"ς", "Σ"},
        {"\u212Aelvin", "kelvin"},  // the Kelvin sign
        {"ı", "i"},                 // dotless i uppercases to I
        {"ſ", "S"},                 // long s
        {"ǅ", "ǆ"},
        {"Ж/щ", "ж/Щ"},
        {"\U00010400", "\U00010428"},  // Deseret
        {"notes.", "notes"},
        {"a. /b ", "A/B"},
    };
    for (const auto& [a, b] : same) {
        EXPECT_EQ(same_file_key(a), same_file_key(b)) << a << " / " << b;
    }
    const std::vector<std::pair<const char*, const char*>> different = {
        {"a", "b"},       {"e", "é"},   {"a/b", "ab"}, {"a/b", "a/c"},
        {".a", "a"},      {"ß", "ss"},  {"a b", "ab"}, {"dossier/a", "dossier.a"},
        {"日本", "本日"}, {"x", "x/y"},
    };
    for (const auto& [a, b] : different) {
        EXPECT_NE(same_file_key(a), same_file_key(b)) << a << " / " << b;
    }
}

// Long ASCII names are folded several bytes at a time: a key is the same wherever a letter, a
// dot or a space lies, across word boundaries and at the name's end.
TEST(SameFileKey, LongNameFoldsAlikeAtAnyOffset) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc. /def ", "ABC/DEF"},
        {"ab. /cdefghijkl", "AB/CDEFGHIJKL"},
        {"ab../cdefghijkl", "AB/CDEFGHIJKL"},
        {"za/..../y", "ZA//Y"},
        {"Ab...", "AB"},
        {"Mixed Case/dots.in.the.middle", "MIXED CASE/DOTS.IN.THE.MIDDLE"},
        {"@[`{~/xyz", "@[`{~/XYZ"},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
        {"long component.  /\u00e9t\u00e9/x", "LONG COMPONENT/\u00c9T\u00c9/X"},
    };
    for (std::size_t pad = 0; pad <= 16; ++pad) {
        for (const auto& [name, key] : cases) {
            const std::string before = "q" + std::string(pad, 'x') + "/";
            SCOPED_TRACE(before + name);
            EXPECT_EQ(same_file_key(before + name), "Q" + std::string(pad, 'X') + "/" + key);
            EXPECT_EQ(same_file_key(before + name + "/tail.."),
                      "Q" + std::string(pad, 'X') + "/" + key + "/TAIL");
        }
    }
}

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// A case-insensitive file system on an image file: vfat through the kernel where it has it,
// else exFAT through FUSE. Needs root and the tools; `reason` says why there is none.
class CaseInsensitiveVolume {
  public:
    explicit CaseInsensitiveVolume(const fs::path& work)
        : image_(work / "volume.img"), mount_point_(work / "volume") {
        fs::create_directory(mount_point_);
        const std::string image = "'" + image_.string() + "'";
        const std::string point = "'" + mount_point_.string() + "'";
        if (run("truncate -s 256M " + image) != 0) {
            reason = "no image file";
            return;
        }
        if (run("mkfs.vfat -F 32 " + image) == 0 &&
            run("mount -o loop " + image + " " + point) == 0) {
            mounted_ = true;
            return;
        }
        if (run("mkfs.exfat " + image) != 0) {
            reason = "neither vfat can be mounted nor exFAT made (mkfs.exfat)";
            return;
        }
        loop_ = output_of("losetup --find --show " + image);
        if (loop_.empty()) {
            reason = "no loop device for the exFAT image";
            return;
        }
        if (run("mount.exfat-fuse " + loop_ + " " + point) != 0) {
            reason = "exFAT cannot be mounted (mount.exfat-fuse)";
            return;
        }
        mounted_ = true;
    }
    ~CaseInsensitiveVolume() {
        // A FUSE volume may still be busy for a moment: then it goes once no longer used.
        if (mounted_ && run("umount '" + mount_point_.string() + "'") != 0) {
            run("umount -l '" + mount_point_.string() + "'");
        }
        if (!loop_.empty()) {
            run("losetup -d " + loop_);
        }
    }
    CaseInsensitiveVolume(const CaseInsensitiveVolume&) = delete;
    CaseInsensitiveVolume& operator=(const CaseInsensitiveVolume&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return mount_point_; }
    std::string reason;

  private:
    fs::path image_;
    fs::path mount_point_;
    std::string loop_;
    bool mounted_ = false;
};

std::string read_text(const fs::path& path) {
    auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Whether the folder lists only one of the two names: the file system took them for one file.
bool one_file(const fs::path& folder, const std::string& a, const std::string& b) {
    int listed = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        listed += name == a || name == b ? 1 : 0;
    }
    return listed == 1;
}

// A long entry, decoded on a worker for a while, then a short one of the same name but for
// case: written at once beside it, the two made one file holding both.
TEST(CaseInsensitiveDestination, LaterOfTwoNamesForOneFileWinsWhole) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a volume image needs root";
    }
    ScratchDir dir;
    CaseInsensitiveVolume volume(dir.path());
    if (!volume.mounted()) {
        GTEST_SKIP() << volume.reason;
    }
    const fs::path source = dir.path() / "source";
    fs::create_directory(source);
    const std::string big(16u << 20, '\0');
    struct Pair {
        const char* first;
        const char* second;
        const char* second_content;
    };
    // In stream order: A, a, É, é.
    const Pair pairs[] = {{"A", "a", "second\n"}, {"É", "é", "seconde\n"}};
    for (const Pair& pair : pairs) {
        write_file(source / pair.first, big);
        write_file(source / pair.second, pair.second_content);
    }
    VectorWriter stream;
    ASSERT_TRUE(build_archive(std::vector<fs::path>{source}, stream));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path dest = volume.path() / "out";
        SpanReader reader(stream.bytes);
        ASSERT_TRUE(extract_archive_with_limits(reader, dest, kDefaultExtractLimits, 4));
        const fs::path folder = dest / "source";
        for (const Pair& pair : pairs) {
            SCOPED_TRACE(pair.second);
            const std::string_view second_content = pair.second_content;
            ASSERT_EQ(fs::file_size(folder / pair.second), second_content.size());
            EXPECT_EQ(read_text(folder / pair.second), second_content);
            if (!one_file(folder, pair.first, pair.second)) {
                EXPECT_EQ(fs::file_size(folder / pair.first), big.size());
            }
        }
        // At least ASCII is folded by every such file system.
        EXPECT_TRUE(one_file(folder, "A", "a"));
        fs::remove_all(dest);
    }
}

}  // namespace
}  // namespace kestrune
