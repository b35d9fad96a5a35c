#pragma once
// The fixture of the namespace media tests: a network namespace of the
// test's own whose veth pair carries the card's port addresses
// 192.168.10.2 and 192.168.20.2 on "va" and the peers' .1 addresses on
// "vb", and a card whose media ports are sockets there. Root only; skipped
// with the reason where namespaces cannot be made.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/tests/media_support.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

namespace mediatest {

class NamespaceCardTest : public ::testing::Test {
protected:
    // `prefix` names the namespace; `receiveBufferBytes` is what a socket
    // there may queue.
    NamespaceCardTest(std::string prefix, std::uint32_t receiveBufferBytes)
        : prefix_(std::move(prefix)), receiveBufferBytes_(receiveBufferBytes)
    {
    }

    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        ns_ = std::make_unique<test::VethNamespace>(
            prefix_, std::vector<std::string>{"192.168.10.2/24", "192.168.20.2/24"},
            std::vector<std::string>{"192.168.10.1/24", "192.168.20.1/24"}, receiveBufferBytes_);
        if (!ns_->ok()) {
            GTEST_SKIP() << "cannot create a network namespace with a veth pair here";
        }
        card_ = cardInNamespace(ns_->name());
    }

    std::unique_ptr<test::VethNamespace> ns_;
    std::unique_ptr<sim::Card> card_;
    test::TempRoot root_;

private:
    std::string prefix_;
    std::uint32_t receiveBufferBytes_;
};

}  // namespace mediatest
