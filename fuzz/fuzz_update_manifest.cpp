// Update manifests come from the network: any JSON document must give a release or a
// ManifestError, never a crash.
#include <cstddef>
#include <cstdint>

#include "server/host/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    try {
        const auto release = kelvarn::update::parse_manifest(document);
        if (release) (void)kelvarn::update::is_newer(release->version, "1.0.0");
    } catch (const kelvarn::update::ManifestError&) {
    }
    return 0;
}
