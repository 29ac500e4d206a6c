// The facade checks, when it is made, that App has every property and signal it binds.
#include <QFile>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "app_window.h"

namespace kestrune::gui {
namespace {

// App.qml from the source tree with one text replaced, created as the module's own App.
std::unique_ptr<QQuickWindow> app_with(QQmlEngine& engine, const QString& from, const QString& to) {
    // EXPECT rather than ASSERT, because googletest's ASSERT macros only work in functions
    // returning void.
    QFile file(QStringLiteral(KESTRUNE_SOURCE_DIR "/gui/ui/App.qml"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    // If the text to replace were absent, replace would change nothing and the test would silently
    // check the unmodified file.
    EXPECT_TRUE(text.contains(from));
    text.replace(from, to);
    add_module_import_path(engine);
    QQmlComponent component(&engine);
    component.setData(text.toUtf8(), QUrl(QStringLiteral("qrc:/Kestrune/App.qml")));
    // qobject_cast gives null when creation fails or the root is not a window; the unique_ptr then
    // owns the created window.
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    EXPECT_NE(window, nullptr) << component.errorString().toStdString();
    return std::unique_ptr<QQuickWindow>(window);
}

struct Rename {
    const char* from;
    const char* to;
    const char* missing;
};

// Each rename removes one name the bridge binds, and missing names that old name.
const Rename kRenames[] = {
    {"property string result_title", "property string result_heading", "result_title"},
    {"signal dest_confirm\n", "signal dest_confirmed\n", "dest_confirm"},
};

TEST(AppWindowNames, ARenamedPropertyOrSignalOfAppIsNamed) {
    for (const Rename& r : kRenames) {
        SCOPED_TRACE(r.from);
        QQmlEngine engine;
        const auto window = app_with(engine, r.from, r.to);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(missing_app_names(*window), QStringList{r.missing});
    }
    QQmlEngine engine;
    // Replacing "Window {" by itself gives the unmodified file as the baseline, which must lack
    // nothing.
    const auto unchanged = app_with(engine, "Window {", "Window {");
    ASSERT_NE(unchanged, nullptr);
    EXPECT_TRUE(missing_app_names(*unchanged).isEmpty());
}

// Where App's own properties and signals and the bridge's table part: "unbound <name>" for one
// App declares and the table lacks, "missing <name>" for one the table holds and App lacks,
// "type <name>" for one both hold with other types. Read-only properties are App's own
// workings (the screen shown, the size limits) and the bridge never binds them.
QStringList table_differences(const QQuickWindow& window) {
    const QMetaObject* meta = window.metaObject();
    std::set<QByteArray> declared;
    std::set<int> notifiers;
    QStringList out;
    // Starting at propertyOffset keeps only App's own properties, not those inherited from
    // QQuickWindow.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        // Notify signals are recorded so that the change signals of properties are not counted as
        // App's own signals below.
        notifiers.insert(p.notifySignalIndex());
        if (p.isWritable()) {
            declared.insert(p.name());
        }
    }
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).methodType() == QMetaMethod::Signal && !notifiers.contains(i)) {
            declared.insert(meta->method(i).name());
        }
    }
    for (const AppPropertyName& property : kAppProperties) {
        const int at = meta->indexOfProperty(property.name);
        if (at < 0) {
            out << QStringLiteral("missing ") + QLatin1String(property.name);
        } else if (meta->property(at).metaType() != property.type) {
            out << QStringLiteral("type ") + QLatin1String(property.name);
        }
        // Erased even on a type mismatch, so the name is not also reported as unbound.
        declared.erase(property.name);
    }
    for (const AppSignalName& signal : kAppSignals) {
        // For a name "dest_confirm" with empty parameters, this gives "dest_confirm()", which
        // indexOfSignal must match exactly.
        const QByteArray signature = QByteArray(signal.name) + '(' + signal.parameters + ')';
        const int at = meta->indexOfSignal(signature.constData());
        if (at >= 0) {
            declared.erase(signal.name);
        } else if (declared.erase(signal.name) > 0) {
            out << QStringLiteral("type ") + QLatin1String(signal.name);
        } else {
            out << QStringLiteral("missing ") + QLatin1String(signal.name);
        }
    }
    // std::set keeps names sorted, so unbound names follow the missing and type entries in name
    // order, as the rename case expects.
    for (const QByteArray& name : declared) {
        out << QStringLiteral("unbound ") + QString::fromLatin1(name);
    }
    return out;
}

TEST(AppWindowNames, AppDeclaresWhatTheTableNamesAndNothingElse) {
    const struct {
        const char* from;
        const char* to;
        QStringList differences;
    } cases[] = {
        {"Window {", "Window {", {}},
        {"property bool picker_visible: false",
         "property bool picker_visible: false\n    property int stray: 0",
         {"unbound stray"}},
        {"signal picker_open\n",
         "signal picker_open\n    signal stray_clicked\n",
         {"unbound stray_clicked"}},
        {"property string result_title",
         "property string result_heading",
         {"missing result_title", "unbound result_heading"}},
        {"property int progress_percent",
         "property real progress_percent",
         {"type progress_percent"}},
        {"property QtObject dest_entries", "property var dest_entries", {"type dest_entries"}},
        {"signal picker_navigate(string path)",
         "signal picker_navigate(int path)",
         {"type picker_navigate"}},
        {"signal dest_confirm\n", "signal dest_confirm(string text)\n", {"type dest_confirm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        QQmlEngine engine;
        const auto window = app_with(engine, c.from, c.to);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(table_differences(*window), c.differences);
    }
}

TEST(AppWindowNamesDeathTest, TheFacadeEndsTheProcessOnAMissingName) {
    // The threadsafe style runs the child as a fresh execution of the test binary instead of
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Building the facade over a window lacking result_title must end the process with this
    // message.
    EXPECT_DEATH(
        {
            QQmlEngine engine;
            const auto window = app_with(engine, kRenames[0].from, kRenames[0].to);
            AppWindow app(window.get());
        },
        "App lacks what the bridge binds: result_title");
}

}  // namespace
}  // namespace kestrune::gui
