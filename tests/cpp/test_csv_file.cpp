// The rule a failed CSV append follows when it takes its bytes back: only its
// own, and only while no other writer's bytes follow them.
#include <gtest/gtest.h>

#include "csv_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class TakeBackAppend : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                (std::string("quorvane_") + test->name() + ".csv");
        std::ofstream(path_, std::ios::binary) << "k\nold\n";
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
        std::filesystem::remove(path_);
    }

    // Appends through a descriptor of its own, as another writer would.
    void append_elsewhere(const std::string& text) const {
        std::ofstream(path_, std::ios::binary | std::ios::app) << text;
    }
    void append_here(const std::string& text) const {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string content() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static constexpr off_t kStart = 6;  // the length of "k\nold\n"
    std::filesystem::path path_;
    int fd_ = -1;
};

TEST_F(TakeBackAppend, RemovesItsOwnBytesWhenNothingFollows) {
    append_here("par");
    EXPECT_TRUE(quorvane::ops::take_back_append(fd_, kStart, 3));
    EXPECT_EQ(content(), "k\nold\n");
}

TEST_F(TakeBackAppend, LeavesTheFileWhenAnotherWritersBytesFollow) {
    append_here("par");
    append_elsewhere("B1\n");
    EXPECT_FALSE(quorvane::ops::take_back_append(fd_, kStart, 3));
    EXPECT_EQ(content(), "k\nold\nparB1\n");
}

TEST_F(TakeBackAppend, CutsNothingWhenItWroteNothing) {
    append_elsewhere("B1\n");
    EXPECT_TRUE(quorvane::ops::take_back_append(fd_, kStart, 0));
    EXPECT_EQ(content(), "k\nold\nB1\n");
}

}  // namespace
