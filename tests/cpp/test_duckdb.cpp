// The DuckDB release the database ops are built against, and the behaviour of
// it that a checkpoint relies on: the appender writes inside the connection's
// open transaction, so a rollback takes its rows back.
#include <gtest/gtest.h>

#include <duckdb.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// Each test gets its own database file in the temp directory, named after the test, so tests
// cannot share rows or tables through a common path.
class DuckDBFile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                (std::string("quorvane_") + test->name() + ".duckdb");
        // Removing the file first means one left by an interrupted earlier run cannot hold a
        // samples table, which would make CREATE TABLE fail.
        std::filesystem::remove(path_);
    }
    void TearDown() override {
        std::filesystem::remove(path_);
        // The write-ahead log sits beside the database under the same path plus ".wal", so it is
        // removed too; a later run on that path then starts empty.
        std::filesystem::remove(path_.string() + ".wal");
    }

    // Reads the single cell of the count query; an error is reported as a test failure, but
    // execution still goes on to GetValue.
    std::int64_t count_rows(duckdb::Connection& connection) {
        auto result = connection.Query("SELECT count(*) FROM samples");
        EXPECT_FALSE(result->HasError()) << result->GetError();
        return result->GetValue(0, 0).GetValue<std::int64_t>();
    }

    // Appends rows (i, 0.5*i) for i from 0 to rows-1; Close flushes the appender's buffered rows,
    // so the rollback or commit that follows acts on all of them.
    void append_rows(duckdb::Connection& connection, std::int64_t rows) {
        duckdb::Appender appender(connection, "samples");
        for (std::int64_t i = 0; i < rows; ++i) {
            appender.BeginRow();
            appender.Append<std::int64_t>(i);
            appender.Append<double>(0.5 * static_cast<double>(i));
            appender.EndRow();
        }
        appender.Close();
    }

    std::filesystem::path path_;
};

TEST(DuckDBLibrary, IsThePinnedRelease) {
    EXPECT_STREQ(duckdb::DuckDB::LibraryVersion(), "v1.4.4");
}

TEST_F(DuckDBFile, RollbackTakesBackAppendedRowsAndCommitKeepsThem) {
    {
        duckdb::DuckDB database(path_.string(), nullptr);
        duckdb::Connection connection(database);
        ASSERT_FALSE(
            connection.Query("CREATE TABLE samples (idx BIGINT, value DOUBLE)")->HasError());

        connection.BeginTransaction();
        append_rows(connection, 3);
        connection.Rollback();
        // Zero here shows the three appended rows belonged to the rolled-back transaction.
        EXPECT_EQ(count_rows(connection), 0);

        connection.BeginTransaction();
        append_rows(connection, 4);
        connection.Commit();
    }
    // Reopening the same path shows that the four committed rows were stored in the file.
    duckdb::DuckDB reopened(path_.string(), nullptr);
    duckdb::Connection connection(reopened);
    EXPECT_EQ(count_rows(connection), 4);
}

TEST_F(DuckDBFile, PreparedInsertAndReportedErrors) {
    duckdb::DuckDB database(path_.string(), nullptr);
    duckdb::Connection connection(database);
    ASSERT_FALSE(connection.Query("CREATE TABLE samples (idx BIGINT, value DOUBLE)")->HasError());
    auto insert = connection.Prepare("INSERT INTO samples VALUES (?, ?)");
    ASSERT_FALSE(insert->HasError()) << insert->GetError();
    duckdb::vector<duckdb::Value> values{duckdb::Value::BIGINT(7), duckdb::Value::DOUBLE(1.5)};
    ASSERT_FALSE(insert->Execute(values, false)->HasError());
    EXPECT_EQ(count_rows(connection), 1);

    auto broken = connection.Query("SELEC 1");
    ASSERT_TRUE(broken->HasError());
    // Only the "syntax error" substring is matched, not the whole message.
    EXPECT_NE(broken->GetError().find("syntax error"), std::string::npos) << broken->GetError();
}

}  // namespace
