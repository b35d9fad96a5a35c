/*
 * Exercises the platform's input and output file streams on real files: the close-on-exec flag of
 * their descriptors, the open modes, and errno and stream state after failed opens. The fixture
 * gives each test a new temporary directory and removes it afterwards. Written text is read back
 * through InputFile, so the checks on writing rely on reading as well.
 */
#include "platform/base/file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::base::InputFile;
using platform::base::OutputFile;

class FileStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the trailing X's in place, so it needs a writable string, which
        // afterwards holds the real name.
        std::string pattern = (fs::temp_directory_path() / "zir-file-stream-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string contents(const fs::path& file)
    {
        InputFile in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

bool closeOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    // For a descriptor that is not open, flags is -1, which has all bits set; without the first
    // test it would count as close-on-exec.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST_F(FileStream, DescriptorIsCloseOnExecInEveryMode)
{
    const fs::path file = dir_ / "f";
    {
        OutputFile out(file);
        ASSERT_TRUE(out.is_open());
        EXPECT_TRUE(closeOnExec(out.fd()));
    }
    // These modes need an existing file, which the block above has created.
    for (const auto mode : {std::ios::in, std::ios::in | std::ios::out, std::ios::in | std::ios::binary}) {
        InputFile in(file, mode);
        ASSERT_TRUE(in.is_open()) << mode;
        EXPECT_TRUE(closeOnExec(in.fd())) << mode;
    }
    for (const auto mode : {std::ios::out, std::ios::app, std::ios::out | std::ios::trunc | std::ios::binary}) {
        OutputFile out(file, mode);
        ASSERT_TRUE(out.is_open()) << mode;
        EXPECT_TRUE(closeOnExec(out.fd())) << mode;
    }
}

TEST_F(FileStream, ModesTruncateAppendAndSeekAsTheStandardStreams)
{
    const fs::path file = dir_ / "f";
    // The temporary stream is destroyed at the end of the statement, so its text is in the file
    // before contents() reads it.
    OutputFile(file) << "first line\n";
    EXPECT_EQ(contents(file), "first line\n");
    OutputFile(file, std::ios::app) << "second\n";
    EXPECT_EQ(contents(file), "first line\nsecond\n");
    OutputFile(file, std::ios::binary) << "new";  // out alone truncates
    EXPECT_EQ(contents(file), "new");

    InputFile at(file, std::ios::ate);
    // The file holds "new", three bytes, so opening at the end gives position 3, and seeking to 1
    // leaves "ew".
    EXPECT_EQ(at.tellg(), std::streampos(3));
    at.seekg(1);
    std::string rest;
    at >> rest;
    EXPECT_EQ(rest, "ew");
}

TEST_F(FileStream, FailedOpenKeepsErrnoAndTheStreamUsable)
{
    const fs::path missing = dir_ / "missing";
    errno = 0;
    InputFile in(missing);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(in.is_open());
    EXPECT_FALSE(in);
    EXPECT_EQ(in.fd(), -1);

    // Closing what is not open fails; a later open clears the state.
    in.close();
    EXPECT_TRUE(in.fail());
    OutputFile(missing) << "now there 42";
    in.open(missing, std::ios::binary);
    ASSERT_TRUE(in.is_open());
    EXPECT_TRUE(in.good());
    std::string word;
    in >> word;
    EXPECT_EQ(word, "now");

    // Opening an open stream fails and leaves it open; close then reopen
    // reads from the start.
    in.open(missing);
    EXPECT_TRUE(in.fail());
    EXPECT_TRUE(in.is_open());
    // Kept because the stream gives up the number on close, and the kernel is asked about it
    // afterwards.
    const int fd = in.fd();
    in.close();
    EXPECT_FALSE(in.is_open());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
    in.clear();
    in.open(missing);
    in >> word >> word >> word;
    // The third word is reached only from the start of the file: after "now" just two are left.
    EXPECT_EQ(word, "42");

    // A directory cannot be written.
    OutputFile dir(dir_);
    EXPECT_FALSE(dir.is_open());
    EXPECT_EQ(errno, EISDIR);
}

}  // namespace
