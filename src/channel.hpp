#pragma once
// A page-side channel passed as a command argument ("__CHANNEL__:<id>"): the messages of one
// call, numbered in the order they are sent so that the page delivers them in that order.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "host_interface.hpp"

namespace quorvel {

class Channel {
public:
    Channel(AppHandle host, std::string window, std::uint64_t id)
        : host_(std::move(host)), window_(std::move(window)), id_(id) {}
    // Sends one JSON text; false when the page can no longer receive it.
    bool send(std::string json) {
        return host_->channel_send(window_, id_, next_.fetch_add(1), std::move(json));
    }
    std::uint64_t id() const { return id_; }

private:
    AppHandle host_;
    std::string window_;
    std::uint64_t id_;
    std::atomic<std::uint64_t> next_{0};
};

}  // namespace quorvel
