// Extraction of arbitrary bytes: it must never crash, and never create anything outside the
// fresh folder it extracts into.
#include <cstdint>
#include <filesystem>

#include "archive.h"
#include "driver/scratch_folder.h"
#include "work_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrune_fuzz::base;
    // Made once: starting threads for each input took much of its time.
    static kestrune::WorkPool pool(2);
    const auto box = base() / "box";
    std::filesystem::create_directory(box);
    // Small limits keep each run short; the logic under them is the same.
    const kestrune::ExtractLimits limits{
        .max_entry_compressed_bytes = 1 << 20,
        .max_total_bytes = 8 << 20,
        .max_entries = 4096,
        .keep_exec_bits = true,
    };
    kestrune::SpanReader reader({data, size});
    (void)kestrune::extract_archive_with_limits(reader, box / "dest", limits, pool);
    kestrune_fuzz::expect_only(base(), "box");
    kestrune_fuzz::expect_only(box, "dest");
    kestrune_fuzz::remove_tree(box);
    return 0;
}
