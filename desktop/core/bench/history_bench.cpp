// History writes and the page the main window lists, on a real config.db.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "config/history.h"
#include "config/store.h"
#include "logging.h"
#include "support/history_rows.h"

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

// What one keystroke in the history search costs with that many rows. The
// page used to ask for every row and filter them itself: the rows read and
// turned into the JSON the page received (its own filtering not counted).
void fill_numbered(BenchDb& db, std::int64_t rows) {
    for (std::int64_t i = 0; i < rows; ++i)
        (void)config::insert_history(db.store.conn, "Row " + std::to_string(i) + ": " + k_sentence, std::nullopt);
}

void BM_HistorySearchEveryRowToThePage(benchmark::State& state) {
    BenchDb db;
    fill_numbered(db, state.range(0));
    for (auto _ : state) {
        auto rows = config::list_history(db.store.conn, 4294967295u);
        auto json = config::serialize_history_entries(*rows).dump();
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_HistorySearchEveryRowToThePage)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Now: the search runs in SQLite and one page goes to the page.
void BM_HistorySearchOnePage(benchmark::State& state) {
    BenchDb db;
    fill_numbered(db, state.range(0));
    for (auto _ : state) {
        auto rows = config::list_history(db.store.conn, 100, "ROW 42");
        auto json = config::serialize_history_entries(*rows).dump();
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_HistorySearchOnePage)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Steps a prepared statement to its end, as a reader of every row would;
// answers how many rows it gave.
template <class Statement>
std::size_t step_rows(Statement& stmt) {
    std::size_t rows = 0;
    while (true) {
        auto row = stmt.step();
        if (!row || !*row) break;
        ++rows;
    }
    return rows;
}

// The floor: SQLite alone runs the same SELECT with its own (ASCII) lower().
void BM_HistorySearchPlainSqlite(benchmark::State& state) {
    BenchDb db;
    fill_numbered(db, state.range(0));
    const std::string sql =
        "SELECT id, text, created_at, translation_pair, COALESCE(server_id, ''), COALESCE(source, 'mac'), "
        "COALESCE(updated_at, created_at), raw_transcript FROM history "
        "WHERE deleted_at IS NULL AND delete_staged_at IS NULL "
        "AND (instr(lower(text), ?2) > 0 OR instr(lower(COALESCE(translation_pair, '')), ?2) > 0) "
        "ORDER BY created_at DESC LIMIT ?1";
    for (auto _ : state) {
        auto stmt = db.store.conn.prepare_cached(sql);
        (void)stmt->bind(1, std::int64_t{100});
        (void)stmt->bind(2, std::string("row 42"));
        benchmark::DoNotOptimize(step_rows(*stmt));
    }
}
BENCHMARK(BM_HistorySearchPlainSqlite)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The page the history screen opens with (limit 100) and the one "Show older"
// asks for next (limit 200), as get_history sends it to the page: args are
// the live rows, the deleted rows older than them (kept for the sync after a
// "Clear history") and the limit.
void history_page_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t limit : {100, 200}) {
        for (std::int64_t live : {100, 10'000, 100'000}) b->Args({live, 0, limit});
        for (std::int64_t deleted : {100, 10'000, 100'000}) b->Args({50, deleted, limit});
    }
    b->ArgNames({"live", "deleted", "limit"})->Unit(benchmark::kMicrosecond);
}

void fill_page_rows(BenchDb& db, const benchmark::State& state) {
    if (!vesk_test::fill_history(db.store.conn, {.deleted = state.range(1), .live = state.range(0)})) std::abort();
}

void BM_HistoryPageToThePage(benchmark::State& state) {
    BenchDb db;
    fill_page_rows(db, state);
    const auto limit = static_cast<std::uint32_t>(state.range(2));
    for (auto _ : state) {
        auto rows = config::list_history(db.store.conn, limit);
        auto json = config::serialize_history_entries(*rows).dump();
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_HistoryPageToThePage)->Apply(history_page_args);

// The anchor: SQLite alone runs the page's SELECT and steps its rows; the
// label is SQLite's plan for it.
void BM_HistoryPagePlainSqlite(benchmark::State& state) {
    BenchDb db;
    fill_page_rows(db, state);
    const std::string sql = config::k_history_page_query;
    std::string plan;
    {
        auto explain = db.store.conn.prepare("EXPLAIN QUERY PLAN " + sql);
        while (true) {
            auto row = explain->step();
            if (!row || !*row) break;
            plan += (plan.empty() ? "" : "; ") + explain->get_text(3).value_or("?");
        }
    }
    state.SetLabel(plan);
    for (auto _ : state) {
        auto stmt = db.store.conn.prepare_cached(sql);
        (void)stmt->bind(1, state.range(2));
        benchmark::DoNotOptimize(step_rows(*stmt));
    }
}
BENCHMARK(BM_HistoryPagePlainSqlite)->Apply(history_page_args);

// The first start after an upgrade gives every row without a server id one.
// Arg 0: one commit per row, as it was; arg 1: the start itself (one
// transaction).
void BM_OpenGivesServerIds(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        BenchDb db;
        fill_numbered(db, 10'000);
        (void)db.store.conn.execute_batch("UPDATE history SET server_id = NULL");
        const auto path = (db.dir / "config.db").string();
        state.ResumeTiming();
        if (state.range(0) == 0) {
            std::vector<std::int64_t> ids;
            auto stmt = db.store.conn.prepare("SELECT id FROM history WHERE server_id IS NULL OR server_id = ''");
            while (true) {
                auto row = stmt->step();
                if (!row || !*row) break;
                ids.push_back(*stmt->get_int64(0));
            }
            for (auto id : ids)
                (void)db.store.conn.execute("UPDATE history SET server_id = ?1 WHERE id = ?2", std::to_string(id), id);
        } else {
            auto reopened = config::open_app_db(path);
            benchmark::DoNotOptimize(reopened);
        }
    }
}
BENCHMARK(BM_OpenGivesServerIds)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
