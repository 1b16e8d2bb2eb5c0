/*
 * Masks event payloads before the implementing host's emit_event delivers them.
 */
#include "host_interface.hpp"

#include "util/url.hpp"

namespace quorvel {

Status Host::emit(const std::string& event, const Json& payload) {
    // Masking edits in place, so the caller's payload is copied.
    Json masked = payload;
    url::mask_json_texts(masked);
    return emit_event(event, masked);
}

}  // namespace quorvel
