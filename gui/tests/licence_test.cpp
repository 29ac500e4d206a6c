/*
 * Tests the licence helpers and the table of bundled components. texte_licence reduces a lightly
 * marked-up notice to plain text line by line, and split_licence_paragraphs cuts that text at
 * blank lines. component_table must stay strictly sorted and give every row a licence. The last
 * test starts the real GUI binary offscreen, reads the shared objects it has mapped from /proc,
 * asks tools/gen_licences.py which components own each file, and requires each file to match at
 * least one row of the table.
 */
#include "licence.h"

#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "gui_test_support.h"

namespace kestrune::gui {
namespace {

TEST(TexteLicence, ReducesEachLine) {
    // The cases trace the rules. Blanks before a heading mark are dropped but the mark stays,
    // "***" keeps one asterisk and a lone "#" becomes empty. CRLF turns into LF but a lone CR is
    // kept, and one trailing newline is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"## Titre", "Titre"},
        {"un **mot** ici", "un mot ici"},
        {"voir <https://exemple.org>", "voir https://exemple.org"},
        {"  # a", "# a"},
        {"***", "*"},
        {"#", ""},
        {"fin  ", "fin  "},
        {"a\nb\n", "a\nb"},
        {"a\r\nb", "a\nb"},
        {"a\rb", "a\rb"},
        {"x\r", "x\r"},
        {"a\n\nb", "a\n\nb"},
        {"#\xc2\xa0\xe3\x80\x80mot", "mot"},  // Unicode blanks are white space too
        {"", ""},
        {"\n", ""},
    };
    for (const auto& [notice, expected] : cases) {
        SCOPED_TRACE(notice);
        EXPECT_EQ(texte_licence(notice), QString::fromUtf8(expected));
    }
}

TEST(TexteLicence, TheApplicationNoticeNamesItsAuthors) {
    const QString text = texte_licence(app_licence_notice());
    EXPECT_TRUE(text.contains(QStringLiteral("Les auteurs de Kestrune")));
    EXPECT_FALSE(text.contains(QStringLiteral("**")));
    EXPECT_FALSE(text.startsWith(QLatin1Char('#')));
}

TEST(LicenceParagraphs, SplitAtEmptyLines) {
    using V = std::vector<QString>;
    // Two newlines end a paragraph. "a\n\n\nb" leaves the third newline at the start of "\nb",
    // while four newlines split cleanly. Paragraphs of white space alone vanish, but spaces inside
    // a kept paragraph stay, as in " a ".
    const std::pair<const char*, V> cases[] = {
        {"a\n\nb", V{"a", "b"}}, {"a\n\n\n\nb", V{"a", "b"}},   {"a\n\n\nb", V{"a", "\nb"}},
        {"a\nb", V{"a\nb"}},     {"  \n\n a \n\n\t", V{" a "}}, {"", V{}},
        {"\n\n", V{}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(split_licence_paragraphs(text), expected);
    }
}

TEST(ComponentTable, SortedByNameThenVersionWithLicences) {
    const auto table = component_table();
    ASSERT_GT(table.size(), 10u);
    for (std::size_t i = 1; i < table.size(); ++i) {
        const auto& a = table[i - 1];
        const auto& b = table[i];
        // The comparison is strict, so two rows with the same name and version also fail.
        EXPECT_TRUE(a.name < b.name || (a.name == b.name && a.version < b.version))
            << a.name << " " << a.version << " / " << b.name << " " << b.version;
    }
    bool has_qt = false;
    for (const auto& row : table) {
        EXPECT_FALSE(row.licence.empty()) << row.name;
        has_qt = has_qt || row.name == "qt6-declarative";
    }
    EXPECT_TRUE(has_qt);
    // The joined licence text of all components must give more than a thousand paragraphs.
    EXPECT_GT(split_licence_paragraphs(components_licence_text()).size(), 1000u);
}

// The shared objects a process has mapped, from its memory map: what it links and what it has
// opened since.
std::set<std::string> mapped_libraries(qint64 pid) {
    std::set<std::string> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // A mapped file's path starts at the first " /" of the line. Anonymous mappings and
        // entries such as [heap] have none and are skipped.
        const std::size_t path = line.find(" /");
        if (path == std::string::npos) {
            continue;
        }
        const std::string file = line.substr(path + 1);
        const std::string name = file.substr(file.rfind('/') + 1);
        // Versioned names such as libz.so.1 count as well as plain .so files. The set folds the
        // several mappings of one file into one entry.
        if (name.ends_with(".so") || name.find(".so.") != std::string::npos) {
            out.insert(file);
        }
    }
    return out;
}

// The libraries the application has loaded once its information screen is drawn, offscreen.
std::set<std::string> libraries_the_application_loads() {
    QTemporaryDir home;
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home.path());
    env.insert("KESTRUNE_GUI_DEMO_SCREEN", "5");
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(KESTRUNE_GUI_BINARY), {});
    const testing::Reap reap{app};
    if (!app.waitForStarted(10000)) {
        ADD_FAILURE() << "the application does not start";
        return {};
    }
    // Its session signals are caught just before the window is shown; the first frame follows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to ten seconds until the process catches SIGTERM. Reaching
    // the deadline does not fail the test; the libraries are read anyway.
    while (!testing::catches_signal(app.processId(), SIGTERM) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The extra half second leaves time for the first frame, so libraries opened only for drawing
    // are mapped too.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::set<std::string> loaded = mapped_libraries(app.processId());
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    app.waitForFinished(5000);
    return loaded;
}

TEST(ComponentTable, HasARowForEveryLibraryTheApplicationLoads) {
    const std::set<std::string> loaded = libraries_the_application_loads();
    ASSERT_FALSE(loaded.empty());
    // Every mapped path goes after --components-of. The parsing below expects one output line per
    // file: the path, a tab, then components joined by ", ", each written as name and version.
    QStringList args{QStringLiteral(KESTRUNE_SOURCE_DIR "/tools/gen_licences.py"),
                     QStringLiteral("--components-of")};
    for (const std::string& file : loaded) {
        args << QString::fromStdString(file);
    }
    QProcess owners;
    owners.start(QStringLiteral(KESTRUNE_PYTHON), args);
    ASSERT_TRUE(owners.waitForFinished(60000));
    ASSERT_EQ(owners.exitCode(), 0) << owners.readAllStandardError().toStdString();

    std::set<std::string> rows;
    for (const ComponentRow& row : component_table()) {
        rows.insert(std::string(row.name) + " " + std::string(row.version));
    }
    std::istringstream answer(owners.readAllStandardOutput().toStdString());
    std::size_t answered = 0;
    for (std::string line; std::getline(answer, line); ++answered) {
        // With no tab, find gives npos and npos + 1 wraps to 0, so both file and components become
        // the whole line.
        const std::string file = line.substr(0, line.find('\t'));
        const std::string components = line.substr(line.find('\t') + 1);
        bool listed = false;
        for (std::size_t at = 0; at < components.size();) {
            // For "a 1, b 2": end is 3, so "a 1" is looked up and at becomes 5. Then find fails,
            // end is the size 8, "b 2" is looked up and at becomes 10, which ends the loop.
            const std::size_t end = std::min(components.find(", ", at), components.size());
            listed = listed || rows.contains(components.substr(at, end - at));
            at = end + 2;
        }
        EXPECT_TRUE(listed) << file << " (" << components << ") has no row";
    }
    // Each loaded path must get exactly one answer line; a missing or an extra line fails.
    EXPECT_EQ(answered, loaded.size());
}

}  // namespace
}  // namespace kestrune::gui
