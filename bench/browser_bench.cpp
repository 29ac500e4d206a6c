// Time from asking the file picker for a folder of 100,000 entries to the first frame that
// shows it, through the real App and bridge (offscreen), and how many row items the list made.
#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app_window.h"
#include "browsing.h"
#include "fs_browser.h"
#include "picker_handlers.h"
#include "startup.h"

Q_IMPORT_QML_PLUGIN(KestrunePlugin)

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntries = 100'000;
constexpr int kRuns = 5;
constexpr double kLimitMs = 500.0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: the same figure on a busy machine, where wall time also counts the
// time spent waiting for a core.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int count_rows(QQuickItem* item) {
    int n = item->objectName() == QLatin1String("PickerRow") ? 1 : 0;
    for (QQuickItem* child : item->childItems()) {
        n += count_rows(child);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune::gui;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication application(argc, argv);

    QTemporaryDir dir;
    const std::string big = dir.filePath("big").toStdString();
    const std::string small = dir.filePath("small").toStdString();
    ::mkdir(big.c_str(), 0700);
    ::mkdir(small.c_str(), 0700);
    for (int i = 0; i < kEntries; ++i) {
        // Mixed case and extensions, so that the sort and the kind labels do real work.
        const std::string name = big + (i % 3 == 0 ? "/Fichier-" : "/note-") + std::to_string(i) +
                                 (i % 2 == 0 ? ".txt" : ".JPG");
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror("open");
            return 1;
        }
        ::close(fd);
    }

    QQmlEngine engine;
    auto window = create_app(engine);
    if (!window) {
        std::fprintf(stderr, "App cannot be created: %s\n", qPrintable(window.error()));
        return 1;
    }
    AppWindow app(window->get());
    Bridge bridge = start_bridge(app, StartupEnvironment{.home = small});
    (*window)->show();
    // Let the window take its size, as it does before any click in the running application.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((*window)->contentItem()->width() < 1) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the window took no size\n");
            return 1;
        }
        QCoreApplication::processEvents();
    }
    app.set_picker_visible(true);
    app.raise("picker_open");
    (*window)->grabWindow();

    std::vector<double> to_frame;
    std::vector<double> to_frame_cpu;
    int rows_made = 0;
    for (int run = 0; run < kRuns; ++run) {
        app.raise("picker_navigate", QString::fromStdString(small));
        (*window)->grabWindow();
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        // What a breadcrumb click does, then the frame that shows the result.
        app.raise("picker_navigate", QString::fromStdString(big));
        const QImage frame = (*window)->grabWindow();
        to_frame.push_back(ms_since(start));
        to_frame_cpu.push_back(thread_cpu_ms() - cpu_start);
        rows_made = count_rows((*window)->contentItem());
        if (frame.isNull() || bridge.picker->entries->size() != kEntries) {
            std::fprintf(stderr, "the folder was not shown\n");
            return 1;
        }
    }

    // Measured after the window's runs, once the new folder has settled on disk.
    std::vector<double> listing_only;
    std::vector<double> listing_cpu;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        const auto listed = kestrune::fs_browser::list_directory(big);
        listing_only.push_back(ms_since(start));
        listing_cpu.push_back(thread_cpu_ms() - cpu_start);
        if (!listed || listed->size() != kEntries) {
            std::fprintf(stderr, "listing failed\n");
            return 1;
        }
    }

    // The part after the listing: rows converted, the model replaced, the first frame.
    std::vector<double> after_listing;
    const auto listed = kestrune::fs_browser::list_directory(big);
    for (int run = 0; run < kRuns; ++run) {
        app.raise("picker_navigate", QString::fromStdString(small));
        (*window)->grabWindow();
        const double cpu_start = thread_cpu_ms();
        std::vector<FileEntry> rows;
        rows.reserve(listed->size());
        for (const auto& info : *listed) {
            rows.push_back(entry_info_to_file_entry(info));
        }
        bridge.picker->entries->reset(std::move(rows));
        (*window)->grabWindow();
        after_listing.push_back(thread_cpu_ms() - cpu_start);
    }

    const double shown = median(to_frame);
    const double listing = median(listing_only);
    std::printf(
        "browser: %d entries, list_directory alone %.1f ms wall, %.1f ms CPU (medians of %d)\n",
        kEntries, listing, median(listing_cpu), kRuns);
    std::printf(
        "browser: navigate to first frame %.1f ms (median of %d, worst %.1f ms), "
        "limit %.0f ms: %s\n",
        shown, kRuns, *std::max_element(to_frame.begin(), to_frame.end()), kLimitMs,
        shown < kLimitMs ? "met" : "NOT met");
    std::printf("browser: navigate to first frame %.1f ms CPU (median of %d), limit %.0f ms: %s\n",
                median(to_frame_cpu), kRuns, kLimitMs,
                median(to_frame_cpu) < kLimitMs ? "met" : "NOT met");
    std::printf("browser: of which rows, model and first frame %.1f ms CPU (median of %d)\n",
                median(after_listing), kRuns);
    std::printf("browser: %d row items for %d entries\n", rows_made, kEntries);
    return 0;
}
