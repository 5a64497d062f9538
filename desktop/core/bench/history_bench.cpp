// History writes and the page the main window lists, on a real config.db.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "config/history.h"
#include "config/store.h"
#include "logging.h"

using namespace vesk_lib;

namespace {

struct BenchDb {
    std::filesystem::path dir;
    config::ConfigStore store;

    BenchDb() : dir(make_dir()), store(open()) {}
    ~BenchDb() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static std::filesystem::path make_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern;
    }
    config::ConfigStore open() {
        log::shutdown();
        auto s = config::open_app_db((dir / "config.db").string());
        if (!s) std::abort();
        return std::move(*s);
    }
};

const std::string k_sentence =
    "Please send the quarterly numbers to the whole team before Friday, and copy finance on it.";

void BM_HistoryInsert(benchmark::State& state) {
    BenchDb db;
    for (auto _ : state) {
        auto id = config::insert_history(db.store.conn, k_sentence, std::nullopt);
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryInsert);

void BM_HistoryListPage(benchmark::State& state) {
    BenchDb db;
    for (int i = 0; i < state.range(0); ++i) (void)config::insert_history(db.store.conn, k_sentence, std::nullopt);
    for (auto _ : state) {
        auto page = config::list_history(db.store.conn, 100);
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_HistoryListPage)->Arg(100)->Arg(10'000);

}  // namespace
