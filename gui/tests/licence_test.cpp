#include "licence.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::gui {
namespace {

TEST(TexteLicence, ReducesEachLine) {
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
        EXPECT_TRUE(a.name < b.name || (a.name == b.name && a.version < b.version))
            << a.name << " " << a.version << " / " << b.name << " " << b.version;
    }
    bool has_qt = false;
    for (const auto& row : table) {
        EXPECT_FALSE(row.licence.empty()) << row.name;
        has_qt = has_qt || row.name == "qt6-declarative";
    }
    EXPECT_TRUE(has_qt);
    EXPECT_GT(split_licence_paragraphs(components_licence_text()).size(), 1000u);
}

}  // namespace
}  // namespace kestrune::gui
