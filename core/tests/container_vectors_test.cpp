// The container files of an independent implementation: every valid one opens to its plaintext,
// every damaged one fails as its manifest says.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_support.h"
#include "format.h"
#include "test_support.h"

namespace kestrune {
namespace {

// Vector files sit in the "container" subfolder of the directory given by KESTRUNE_VECTORS_DIR at
// build time, beside the manifest.json that lists them.
const std::filesystem::path kVectors = std::filesystem::path(KESTRUNE_VECTORS_DIR) / "container";

struct VectorCase {
    std::string file;
    std::string password;
    // In the test, only a Crypto error of kind ParamsOutOfPolicy gets a suffix
    // (":ParamsOutOfPolicy") added to kind_name's text; every other error is compared by kind_name
    // alone.
    std::string expect;  // "ok", a FormatError variant, or "Crypto:<CryptoError variant>"
    std::uint64_t plaintext_size = 0;
    std::string plaintext_sha256;
    std::size_t progress_calls_before_error = 0;
};

// Gives gtest the file name to print for a case, instead of dumping every field.
void PrintTo(const VectorCase& c, std::ostream* os) {
    *os << c.file;
}

// Each pair of hex digits becomes one byte, so "6869" gives "hi". A lone trailing digit is
// dropped, and an empty string gives an empty password.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Starts with one field, so "a\tb" gives two fields and an empty line gives one empty field. Two
// tabs in a row give an empty field between them, which keeps an empty sha256 column in its place.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields(1);
    for (char ch : line) {
        if (ch == '\t') {
            fields.emplace_back();
        } else {
            fields.back().push_back(ch);
        }
    }
    return fields;
}

// The manifest is flattened to one tab-separated line per case by Python's json module
// (passwords in hex, so any character survives).
std::vector<VectorCase> load_cases() {
    static constexpr const char* kFlatten =
        "import json,sys\n"
        "for c in json.load(open(sys.argv[1]))['cases']:\n"
        "    print('\\t'.join([c['file'], c['password'].encode().hex(), c['expect'],\n"
        "        str(c.get('plaintext_size', 0)), c.get('plaintext_sha256', ''),\n"
        "        str(c.get('progress_calls_before_error', 0))]))\n";
    std::vector<VectorCase> cases;
    const std::string text = python_output(kFlatten, (kVectors / "manifest.json").string());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto f = split_tabs(line);
        // Only lines with exactly six fields become cases. Any other line is skipped quietly, and
        // the floor in ManifestIsRead is what catches a manifest that yields too few.
        if (f.size() != 6) {
            continue;
        }
        // std::stoull and std::stoul throw on a non-numeric size or count, which fails the whole
        // binary at load rather than one case.
        cases.push_back({f[0], from_hex(f[1]), f[2], std::stoull(f[3]), f[4], std::stoul(f[5])});
    }
    return cases;
}

const std::vector<VectorCase>& all_cases() {
    // A function-local static, so Python runs once and ManifestIsRead and the parameterised suite
    // share the same list.
    static const std::vector<VectorCase> cases = load_cases();
    return cases;
}

TEST(ContainerVectors, ManifestIsRead) {
    // If the manifest failed to load, ValuesIn would produce no parameterised tests at all and
    // nothing would fail. This floor makes that case visible.
    EXPECT_GE(all_cases().size(), 30u);
}

class ContainerVector : public testing::TestWithParam<VectorCase> {};

TEST_P(ContainerVector, OpensAsListed) {
    const VectorCase& c = GetParam();
    ScratchDir dir;
    const auto output = dir.path() / "plain";
    ProgressLog log;
    auto result =
        decrypt_file_with_progress(kVectors / c.file, output, SecretString(c.password), log.fn());
    if (c.expect == "ok") {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        const auto plain = read_bytes(output);
        EXPECT_EQ(plain.size(), c.plaintext_size);
        EXPECT_EQ(sha256_hex(plain), c.plaintext_sha256);
        ASSERT_FALSE(log.calls.empty());
        EXPECT_EQ(log.calls.back().bytes_done, c.plaintext_size);
        EXPECT_EQ(log.calls.back().bytes_total, c.plaintext_size);
        // The decoder reports progress once per chunk, so the number of calls must equal the chunk
        // count given in the last call.
        EXPECT_EQ(log.calls.size(), log.calls.back().chunk_count);
        // After success the only entry left in the scratch directory is the output file, so no
        // temporary file may remain.
        EXPECT_EQ(dir.entry_count(), 1u);
        return;
    }
    ASSERT_FALSE(result.has_value());
    std::string got = kind_name(result.error().kind);
    if (result.error().kind == FormatError::Kind::Crypto &&
        result.error().crypto.kind == CryptoErrorKind::ParamsOutOfPolicy) {
        got += ":ParamsOutOfPolicy";
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(log.calls.size(), c.progress_calls_before_error);
    // On any failure the decoder leaves nothing behind, not even a partial output file.
    EXPECT_EQ(dir.entry_count(), 0u);
}

std::string case_name(const testing::TestParamInfo<VectorCase>& info) {
    // The test name is the file name up to its first dot, with each non-alphanumeric character
    // turned into '_'. For example, "bad-tag.enc" gives "bad_tag", a valid gtest name.
    std::string name = info.param.file.substr(0, info.param.file.find('.'));
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Manifest, ContainerVector, testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace kestrune
