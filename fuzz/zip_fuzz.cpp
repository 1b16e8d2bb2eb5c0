// A downloaded archive, whatever its bytes: extraction ends with success or one of its failure
// texts, and never writes, removes or changes anything outside its destination folder.
#include <cstddef>
#include <cstdint>

#include "server/install/extract.hpp"
#include "zip_support.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::ZipSandbox box;
    box.prepare(fuzz::as_text(data, size));
    // Nothing here has to outlive a power cut: a sync of every file would only slow each run.
    const auto r = server::extract_zip(box.archive(), box.dest(), {.sync_files = false});
    if (!r) FUZZ_CHECK(fuzz::known_extract_failure(r.error()), r.error());
    box.check_contained();
    return 0;
}
