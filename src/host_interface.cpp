#include "host_interface.hpp"

#include "util/text.hpp"

namespace quorvel {

namespace {

void mask_texts(Json& j) {
    if (j.is_string()) {
        auto& s = j.get_ref<std::string&>();
        s = text::mask_url_userinfo(s);
    } else if (j.is_structured()) {
        for (auto& v : j) mask_texts(v);
    }
}

}  // namespace

Status Host::emit(const std::string& event, const Json& payload) {
    Json masked = payload;
    mask_texts(masked);
    return emit_event(event, masked);
}

}  // namespace quorvel
