#pragma once

// What the builder tests share: a real server object (no socket) built from a configuration the
// test adjusts first, and a mode whose two scene hooks run test code.

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "server/host/kelvarn_server.h"
#include "shared/packets/state_packets.h"

namespace kelvarn::test {

class HookMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
    void configure_initial_info(packets::InitialInfo& packet) override {
        if (on_initial_info) on_initial_info(packet);
    }
    void configure_state_data(packets::StateData& packet) override {
        if (on_state_data) on_state_data(packet);
    }
    std::function<void(packets::InitialInfo&)> on_initial_info;
    std::function<void(packets::StateData&)> on_state_data;
};

class BuilderTest : public ::testing::Test {
  protected:
    // The server from `config`, built on first use; adjust `config` before.
    KelvarnServer& server() {
        if (!server_) server_ = std::make_unique<KelvarnServer>(io.get_executor(), config);
        return *server_;
    }
    HookMode& install_mode() {
        auto mode = std::make_unique<HookMode>(server());
        HookMode& ref = *mode;
        server().mode = std::move(mode);
        return ref;
    }
    void apply_rules(const RawRules& rules) { config.game_rules.apply(rules); }

    asio::io_context io;
    ServerConfig config;

  private:
    std::unique_ptr<KelvarnServer> server_;
};

}  // namespace kelvarn::test
