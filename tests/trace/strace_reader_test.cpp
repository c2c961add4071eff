// The record stage, strace's side: its reader (record/strace_reader.h) on
// lines written by hand whose reading is known: each line's call, its times,
// result and arguments, a call cut in two halves by another process, the
// ends and signals of processes, the lines it cannot read, and strace's
// quoting undone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "model/events.h"
#include "record/strace_reader.h"

namespace {

using namespace fixtures;
using trace::Call;
using trace::Trace;

// One piece of strace output and what the reader must make of process 7's call in it. The text may
// hold several lines, but the call must begin on the first. Times are in nanoseconds; a call that
// never returned has its end equal to its start, result 0 and empty error strings.
struct LineCase {
    const char* name;
    const char* text;
    const char* call;
    std::int64_t start;
    std::int64_t end;
    bool finished;
    bool failed;
    long long result;
    const char* error;
    const char* error_text;
    std::vector<std::string> args;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReaderLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReaderLine, ReadsTheCall) {
    const LineCase& c = GetParam();
    const Trace t = read_text(c.text);
    ASSERT_EQ(t.unread, std::vector<std::size_t>{});
    // The call of process 7; others may come between its halves.
    std::vector<Call> own;
    for (const Call& k : t.calls) {
        if (k.pid == 7) own.push_back(k);
    }
    // A call cut in two must come out joined, as one entry and not two. The check stops the test,
    // because own[0] below needs an element.
    ASSERT_EQ(own.size(), 1U);
    const Call& k = own[0];
    EXPECT_EQ(k.pid, 7);
    EXPECT_EQ(k.name, c.call);
    // The fraction is scaled by its number of digits: 1000.5 is 1000500000000 ns, and the six
    // digits of .397956 become 397956000 ns, not 397956.
    EXPECT_EQ(k.start, c.start);
    // A finished call ends at its first stamp plus the time in angle brackets: ...610938070 +
    // 12345 gives ...610950415. In the resumed cases the sum equals the second half's stamp.
    EXPECT_EQ(k.end, c.end);
    // A result of "?" leaves the call unfinished; NeverReturned keeps its end at its start
    // although its second half has a later stamp.
    EXPECT_EQ(k.finished, c.finished);
    EXPECT_EQ(k.failed, c.failed);
    EXPECT_EQ(k.result, c.result);
    EXPECT_EQ(k.error, c.error);
    EXPECT_EQ(k.error_text, c.error_text);
    // Arguments are compared as strace wrote them, with quotes, escapes and "..." left in. Only
    // commas at the outermost level divide them, so a braced struct or a bracketed argv is one
    // argument.
    EXPECT_EQ(k.args, c.args);
    // Lines are counted from 1, and a joined call keeps the number of the line where it began, not
    // that of its second half.
    EXPECT_EQ(k.line, 1U);
}

// StringsHoldingSyntax puts a comma, a closing parenthesis and "= 3" inside a string, where a
// plain search for ") = " would end the call too early and take 3 for its result.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderLine,
    ::testing::Values(
        LineCase{"CompleteInNanoseconds",
                 "7     1798010964.610938070 mq_timedsend(3, \"Automobile 0\\0\\0\"..., 500, 0, NULL) = 0 "
                 "<0.000012345>\n",
                 "mq_timedsend", 1798010964610938070, 1798010964610950415, true, false, 0, "", "",
                 {"3", "\"Automobile 0\\0\\0\"...", "500", "0", "NULL"}},
        LineCase{"CompleteInMicroseconds",
                 "7 1798010958.397956 mq_timedreceive(3, \"Automobile 1\\0\"..., 510, NULL, NULL) = 500 "
                 "<0.000246>\n",
                 "mq_timedreceive", 1798010958397956000, 1798010958398202000, true, false, 500, "", "",
                 {"3", "\"Automobile 1\\0\"...", "510", "NULL", "NULL"}},
        LineCase{"InterruptedByAnotherProcess",
                 "7  1000.000001000 mq_timedreceive(3,  <unfinished ...>\n"
                 "8  1000.000002000 mq_timedsend(3, \"x\", 1, 0, NULL) = 0 <0.000000100>\n"
                 "7  1000.000005000 <... mq_timedreceive resumed>\"x\", 510, NULL, NULL) = 1 <0.000004000>\n",
                 "mq_timedreceive", 1000000001000, 1000000005000, true, false, 1, "", "",
                 {"3", "\"x\"", "510", "NULL", "NULL"}},
        LineCase{"FailedWithItsError",
                 "7 1000.5 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=10, "
                 "mq_msgsize=500, mq_curmsgs=0}) = -1 EEXIST (File exists) <0.000034>\n",
                 "mq_open", 1000500000000, 1000500034000, true, true, -1, "EEXIST", "File exists",
                 {"\"serveur\"", "O_RDWR|O_CREAT|O_EXCL", "0666",
                  "{mq_flags=0, mq_maxmsg=10, mq_msgsize=500, mq_curmsgs=0}"}},
        LineCase{"ResumedThenFailed",
                 "7 1000.000001 mq_timedsend(3, \"A\", 1, 0, NULL <unfinished ...>\n"
                 "7 1000.000009 <... mq_timedsend resumed>) = -1 EINTR (Interrupted system call) <0.000008>\n",
                 "mq_timedsend", 1000000001000, 1000000009000, true, true, -1, "EINTR",
                 "Interrupted system call", {"3", "\"A\"", "1", "0", "NULL"}},
        LineCase{"NeverReturned",
                 "7 1000.000001 mq_timedsend(3, \"A\", 1, 0, NULL <unfinished ...>\n"
                 "7 1000.000009 <... mq_timedsend resumed>) = ?\n",
                 "mq_timedsend", 1000000001000, 1000000001000, false, false, 0, "", "",
                 {"3", "\"A\"", "1", "0", "NULL"}},
        LineCase{"KilledInside",
                 "7 1000.000001 mq_timedsend(3, \"A\", 1, 0, NULL) = ?\n"
                 "7 1000.3 +++ killed by SIGKILL +++\n",
                 "mq_timedsend", 1000000001000, 1000000001000, false, false, 0, "", "",
                 {"3", "\"A\"", "1", "0", "NULL"}},
        LineCase{"StringsHoldingSyntax",
                 "7 1000.1 execve(\"/a dir/Tolvisse\", [\"Tolvisse\", \"a, b) = 3 \\\"q\\\"\"], 0x7ffe /* 44 vars "
                 "*/) = 0 <0.000373>\n",
                 "execve", 1000100000000, 1000100373000, true, false, 0, "", "",
                 {"\"/a dir/Tolvisse\"", "[\"Tolvisse\", \"a, b) = 3 \\\"q\\\"\"]", "0x7ffe /* 44 vars */"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the model reads of a call comes decoded out of strace's quoting: the
// record's text up to its NUL, the program an execve started, the capacity
// a creating open asked for.
TEST(Reader, HandsOnDecodedRecordsProgramsAndCapacities) {
    const Trace t = read_text(
        "7 1798010964.610000000 execve(\"/usr/bin/Fer\\x76ane\", [\"Fervane\"], 0x7ff /* 4 vars */) = 0 <0.000100000>\n"
        "7 1798010964.620000000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=7, "
        "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n"
        "7 1798010964.630000000 mq_open(\"serveur\", O_RDWR) = 3 <0.000010000>\n"
        "7 1798010964.640000000 mq_timedsend(3, \"A \\\"1\\\"\\0junk\"..., 500, 0, NULL) = 0 <0.000010000>\n"
        "7 1798010964.650000000 mq_timedreceive(3, 0x7ffd, 510, NULL, NULL) = -1 EBADF (Bad file descriptor) "
        "<0.000010000>\n");
    ASSERT_EQ(t.unread, std::vector<std::size_t>{});
    ASSERT_EQ(t.calls.size(), 5U);
    // \x76 is 'v', so the path decodes to /usr/bin/Fervane, and the expected name is its part
    // after the last slash.
    EXPECT_EQ(t.calls[0].program, "Fervane");
    EXPECT_TRUE(t.calls[1].creates);
    // Taken from mq_maxmsg in the attributes of the open with O_CREAT; the plain open after it
    // carries no attributes, and its capacity stays 0.
    EXPECT_EQ(t.calls[1].capacity, 7);
    EXPECT_FALSE(t.calls[2].creates);
    EXPECT_EQ(t.calls[2].capacity, 0);
    EXPECT_TRUE(t.calls[3].has_record);
    // The escaped quotes are undone and the text stops at \0, so neither "junk" nor the dots after
    // it leave a trace.
    EXPECT_EQ(t.calls[3].record, "A \"1\"");
    // The failed receive shows its buffer as an address, not a quoted string, so there is no text
    // to take.
    EXPECT_FALSE(t.calls[4].has_record);
    EXPECT_EQ(t.recorder, trace::RecordedBy::strace);
    EXPECT_TRUE(t.bytes_read);
}

TEST(Reader, ProcessEndsAndSignals) {
    const Trace t = read_text(
        "7 1000.1 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=8, si_status=0} ---\n"
        "7 1000.2 +++ exited with 3 +++\n"
        "8 1000.3 +++ killed by SIGSEGV (core dumped) +++\n");
    // The SIGCHLD line counts as read although it adds nothing to the exits: the si_pid=8 inside
    // it must not pass for the end of process 8.
    ASSERT_TRUE(t.unread.empty());
    ASSERT_EQ(t.exits.size(), 2U);
    EXPECT_EQ(t.exits[0].pid, 7);
    EXPECT_EQ(t.exits[0].at, 1000200000000);
    EXPECT_FALSE(t.exits[0].killed);
    EXPECT_EQ(t.exits[0].code, 3);
    EXPECT_EQ(t.exits[1].pid, 8);
    EXPECT_TRUE(t.exits[1].killed);
    EXPECT_EQ(t.exits[1].signal, "SIGSEGV");
}

TEST(Reader, CountsTheLinesItCannotRead) {
    const Trace t = read_text(
        "7 1000.1 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.000001>\n"
        "strace: Process 8 attached\n"
        "8 yesterday mq_open(\"x\") = 3\n"
        "9 1000.2 <... mq_timedreceive resumed>) = 1 <0.000001>\n"
        "7 1000.3 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.1\n"
        "\n");
    EXPECT_EQ(t.calls.size(), 2U);
    EXPECT_EQ(t.unread, (std::vector<std::size_t>{2, 3, 4, 5}));
    EXPECT_EQ(t.lines, 6U);
}

// The calls strace records so that descriptors and processes can be
// followed, as strace 6.1 writes them: each is read, with its result, where
// strace tells what the value means ("= 0x1 (flags FD_CLOEXEC)") too, and a
// vfork cut in two by its child is joined.
TEST(Reader, ReadsTheCallsThatFollowDescriptorsAndProcesses) {
    const Trace t = read_text(
        "7 1000.000001 close(3) = 0 <0.000001>\n"
        "7 1000.000002 close(99) = -1 EBADF (Bad file descriptor) <0.000001>\n"
        "7 1000.000003 dup(3) = 4 <0.000001>\n"
        "7 1000.000004 dup2(3, 9) = 9 <0.000001>\n"
        "7 1000.000005 dup3(3, 10, O_CLOEXEC) = 10 <0.000001>\n"
        "7 1000.000006 fcntl(3, F_DUPFD_CLOEXEC, 20) = 20 <0.000001>\n"
        "7 1000.000007 fcntl(3, F_GETFL) = 0x8002 (flags O_RDWR|O_LARGEFILE) <0.000001>\n"
        "7 1000.000008 fcntl(11, F_GETFD) = 0x1 (flags FD_CLOEXEC) <0.000001>\n"
        "7 1000.000009 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, "
        "child_tidptr=0x7f6131836e50) = 8 <0.000010>\n"
        "7 1000.000020 clone3({flags=CLONE_VM|CLONE_VFORK|CLONE_CLEAR_SIGHAND, exit_signal=SIGCHLD, "
        "stack=0x7f0a1b2c3000, stack_size=0x9000}, 88) = 9 <0.000010>\n"
        "7 1000.000030 vfork( <unfinished ...>\n"
        "10 1000.000031 execve(\"/bin/true\", [\"true\"], 0x7ffd /* 4 vars */) = 0 <0.000001>\n"
        "7 1000.000040 <... vfork resumed>) = 10 <0.000010>\n");
    EXPECT_EQ(t.unread, std::vector<std::size_t>{});
    std::vector<std::string> calls;
    for (const Call& c : t.calls) {
        if (c.pid != 7) continue;
        // Each call becomes a short text such as "close = -1 EBADF", so that one comparison checks
        // order, names, results and errors. An unfinished call would gain a suffix that no
        // expected entry has.
        calls.push_back(c.name + " = " + std::to_string(c.result) + (c.failed ? " " + c.error : "") +
                        (c.finished ? "" : " (not finished)"));
    }
    // Hexadecimal results are read as numbers: 0x8002 is 32768 + 2 = 32770. The flags in
    // parentheses after them must not be taken for an error, so no name follows the value.
    EXPECT_EQ(calls, (std::vector<std::string>{"close = 0", "close = -1 EBADF", "dup = 4", "dup2 = 9", "dup3 = 10",
                                               "fcntl = 20", "fcntl = 32770", "fcntl = 1", "clone = 8", "clone3 = 9",
                                               "vfork = 10"}));
}

// When ok is false only the return value is checked. The expected bytes are a std::string because
// they may hold NULs; such cases give their length.
struct QuoteCase {
    const char* arg;
    bool ok;
    std::string bytes;
    bool truncated;
};

class Unquote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Unquote, GivesTheBytes) {
    const QuoteCase& c = GetParam();
    // Both outputs start with wrong values, so unquote must set them itself: for an empty quoted
    // string it has to empty the text and clear the flag.
    std::string bytes = "left over";
    bool cut = true;
    EXPECT_EQ(trace::unquote(c.arg, bytes, cut), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(cut, c.truncated);
}

// An octal escape takes at most three digits and ends at the first character that is not one:
// \0017 is byte 1 and then '7', \1a is byte 1 and then 'a'. The last three cases are refused: no
// opening quote, no closing quote, text after the closing quote.
INSTANTIATE_TEST_SUITE_P(
    Escapes, Unquote,
    ::testing::Values(QuoteCase{"\"Automobile 3\\0\\0\"...", true, std::string("Automobile 3\0\0", 14), true},
                      QuoteCase{"\"\\x41\\x75\\x74\\x6f\\x20\\x31\\x00\"", true, std::string("Auto 1\0", 7), false},
                      QuoteCase{"\"a\\\"b\\\\c\"", true, "a\"b\\c", false},
                      QuoteCase{"\"\\n\\t\\r\\v\\f\"", true, "\n\t\r\v\f", false},
                      QuoteCase{"\"\\303\\251\\0017\"", true, std::string("\303\251\0017", 4), false},
                      QuoteCase{"\"\\1a\"", true, std::string("\1a", 2), false},
                      QuoteCase{"\"\"", true, "", false},
                      QuoteCase{"0x7ffc1234", false, "", false},
                      QuoteCase{"\"open", false, "", false},
                      QuoteCase{"\"a\"b", false, "", false}));

TEST(Reader, RecordTextEndsAtTheFirstNul) {
    // The length 17 covers "Automobile 3" (12), the NUL and "junk" (4); without it the literal
    // would end at the NUL and nothing would be tested.
    EXPECT_EQ(trace::text_of(std::string("Automobile 3\0junk", 17)), "Automobile 3");
    EXPECT_EQ(trace::text_of("no nul"), "no nul");
}

}  // namespace
