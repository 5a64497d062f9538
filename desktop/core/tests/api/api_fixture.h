#pragma once
// The service double with the client pointed at it, short time-outs, and a
// clock whose sleeps return at once but are written down, so the pauses
// between attempts are checked exactly without waiting for them.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.h"
#include "support/log_capture.h"
#include "support/service_double.h"
#include "util/clock.h"

namespace vesk_test {

class RecordingClock final : public vesk_lib::clock::Clock {
public:
    std::int64_t now_ms() override { return m_base.now_ms() + m_slept_ms; }
    std::int64_t now_ns() override { return m_base.now_ns() + m_slept_ms * 1'000'000; }
    std::int64_t monotonic_ms() override { return m_base.monotonic_ms() + m_slept_ms; }
    void sleep_for(std::chrono::milliseconds d) override {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(d);
        m_slept_ms += d.count();
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

private:
    vesk_lib::clock::SystemClock m_base;
    std::mutex m_mutex;
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::int64_t m_slept_ms = 0;
};

class ApiTest : public ::testing::Test {
public:
    void SetUp() override {
        clock = std::make_shared<RecordingClock>();
        previous_clock = vesk_lib::clock::install_clock(clock);
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
        client = vesk_lib::api::build_http_client({.total_timeout = std::chrono::milliseconds(2'000),
                                                   .connect_timeout = std::chrono::milliseconds(1'000)});
    }
    void TearDown() override {
        unsetenv("VESK_PLINOX_API_URL");
        vesk_lib::clock::install_clock(previous_clock);
    }

    // A client whose every request runs out after a short time.
    vesk_lib::api::HttpClient impatient_client() {
        return vesk_lib::api::build_http_client({.force_timeout = std::chrono::milliseconds(250)});
    }
    // An address where nothing listens.
    static std::string closed_address() {
        auto gone = std::make_unique<ServiceDouble>();
        auto url = gone->base_url();
        gone.reset();
        return url;
    }

    using ms = std::chrono::milliseconds;
    ServiceDouble service;
    LogCapture log;
    std::shared_ptr<RecordingClock> clock;
    std::shared_ptr<vesk_lib::clock::Clock> previous_clock;
    vesk_lib::api::HttpClient client;
};

}  // namespace vesk_test
