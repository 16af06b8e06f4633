// tarvo-trace as a user runs it: exit status and messages for usage errors
// and bad files, the table and the Chrome JSON for a written file, and (the
// RealRun suite) a trace file written by a profiled run on PoCL.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tarvo_trace/record_bytes.h"
#include "tests/tools/tool_process.h"

namespace {

using namespace tarvo_test;

// gtest constructs a new fixture object for every test, so scratch_ is built afresh each time and
// no test sees another's files through it. The paths end up inside expected messages, so tests
// take them from Path, Write or dir_ instead of spelling them out.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to write
        // under a directory that was not set up.
        ASSERT_TRUE(scratch_.Ok());
        dir_ = scratch_.Path();
    }
    std::string Path(const std::string& name) const { return scratch_ / name; }
    // The path is returned even when writing failed, because EXPECT_TRUE only records the failure.
    // The test runs on, and later checks can fail as a consequence, so look at the write failure
    // first.
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = Path(name);
        EXPECT_TRUE(WriteBytes(path, bytes)) << path;
        return path;
    }
    // Takes only what a user would type after the program's name. The program goes first as a
    // path, because RunTool hands argv[0] to posix_spawn, which does no PATH search.
    static ToolResult Trace(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{TARVO_TRACE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv);
    }
    ScratchDir scratch_;
    std::string dir_;
};

// Puts the status and both streams into a failed assertion's message, as a wrong status alone says
// little without what the tool wrote.
std::string Show(const ToolResult& r)
{
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// The numbers stay text so that comparing them checks the formatting too: "300.0" and "300" would
// be equal as numbers but differ here.
struct Row {
    std::string label;
    std::vector<std::string> numbers; // count, total, mean, min, max
};

// The table's rows under its header line (labels without spaces).
std::vector<Row> TableRows(const std::string& out)
{
    std::vector<Row> rows;
    std::istringstream lines(out);
    std::string line;
    // Whatever is printed above the header, such as the record count and the models, is passed
    // over while this is false.
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "op label") == 0) {
            inTable = true;
            continue;
        }
        // A "wrote 5 Chrome trace events to ..." line can stand below the table and would
        // otherwise be split into a row. The price is that an op whose label begins with "wrote"
        // would be dropped as well.
        if (!inTable || line.empty() || line.compare(0, 5, "wrote") == 0) {
            continue;
        }
        // Splitting at white space keeps the test free of column widths: "rs(ResizeBilinear)  2
        // 600  300.0  300.0  200  400" gives the label and six numbers.
        std::istringstream words(line);
        Row row;
        words >> row.label;
        std::string w;
        while (words >> w) {
            row.numbers.push_back(w);
        }
        rows.push_back(row);
    }
    return rows;
}

// Non-empty texts are searched for as parts of the output, so a case may give just the beginning
// of a message, as the ones for a missing OUT.json do.
struct CliCase {
    const char* name;
    std::vector<std::string> args; // "@name" is the scratch file of that name
    int status;
    std::string out; // must appear in stdout ("" for nothing printed)
    std::string err; // must appear in stderr ("" for nothing printed)
};

TEST_F(Scratch, UsageAndBadFiles)
{
    // Only the kind differs from a default record, so the complaint the case expects can come from
    // nothing else in it.
    RecordFields kind4;
    kind4.kind = 4;
    // This item is 190 bytes long, 8 of tag and length and 182 of value. The "cut" file drops its
    // last byte, which leaves the 181 that the truncated value case names.
    const Bytes good = Item(12, RecordValue(RecordFields{}));
    Write("empty", {});
    Write("other", Item(3, {1, 2}));
    // The item in front takes 8 + 2 = 10 bytes, so the bad record is item 2 at byte offset 10.
    // That shows items with other tags count in both the number and the offset.
    Write("kind4", Concat({Item(3, {1, 2}), Item(12, RecordValue(kind4))}));
    Write("cut", Bytes(good.begin(), good.end() - 1));
    // The first bytes of a PNG file read as a tag and a length far beyond the file.
    Write("png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13});
    // Fatal on failure, since without the FIFO its case would only repeat the missing file one.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const std::string usage = "Usage: tarvo-trace [OPTIONS] FILE\n";
    const std::string seeHelp = " (see tarvo-trace --help)\n";
    // The figures of the last case follow from its 12 bytes read little-endian: 89 50 4E 47 is the
    // tag 1196314761, 0D 0A 1A 0A is the length 169478669, and 12 - 8 leaves 4 bytes.
    const CliCase cases[] = {
        {"help", {"--help"}, 0, usage, ""},
        {"short help", {"-h"}, 0, usage, ""},
        {"version", {"--version"}, 0, "tarvo-trace " TARVO_VERSION "\n", ""},
        {"no file", {}, 2, "", "tarvo-trace: FILE is required" + seeHelp},
        {"unknown option", {"@empty", "--frobnicate"}, 2, "", "tarvo-trace: unknown option --frobnicate" + seeHelp},
        {"near option", {"@empty", "--jsno"}, 2, "", "tarvo-trace: unknown option --jsno; did you mean --json?" + seeHelp},
        {"--chrome without a name", {"@empty", "--chrome"}, 2, "", "tarvo-trace: --chrome: 1 required OUT.json missing"},
        {"--chrome= without a name", {"@empty", "--chrome="}, 2, "", "tarvo-trace: --chrome: 1 required OUT.json missing"},
        {"--chrome over the trace", {"@empty", "--chrome", "@empty"}, 2, "",
            "tarvo-trace: --chrome would overwrite the trace file @empty; give it another name" + seeHelp},
        // With --json every failure is also one JSON object on standard output.
        {"--json and --csv", {"@empty", "--json", "--csv"}, 2,
            "{\"ok\":false,\"exit_status\":2,\"message\":\"--json excludes --csv (see tarvo-trace --help)\"}\n",
            "tarvo-trace: --json excludes --csv" + seeHelp},
        {"unknown option with --json", {"@empty", "--json", "--frobnicate"}, 2,
            "{\"ok\":false,\"exit_status\":2,\"message\":\"unknown option --frobnicate (see tarvo-trace --help)\"}\n",
            "tarvo-trace: unknown option --frobnicate" + seeHelp},
        {"missing file with --json", {"@missing", "--json"}, 1,
            "{\"ok\":false,\"exit_status\":1,\"message\":\"cannot open @missing: No such file or directory\"}\n",
            "tarvo-trace: cannot open @missing: No such file or directory\n"},
        {"two files", {"@empty", "@other"}, 2, "", "tarvo-trace: unexpected argument @other" + seeHelp},
        {"missing file", {"@missing"}, 1, "", "tarvo-trace: cannot open @missing: No such file or directory\n"},
        // Opening a FIFO without a writer would block; a device would never end.
        {"fifo", {"@fifo"}, 1, "", "tarvo-trace: cannot read @fifo: it is not a regular file\n"},
        {"device", {"/dev/zero"}, 1, "", "tarvo-trace: cannot read /dev/zero: it is not a regular file\n"},
        {"empty file", {"@empty"}, 0, "@empty: no profiling records\n", ""},
        {"only other tags", {"@other"}, 0,
            "@other: no profiling records\nskipped 1 item with other tags (tag 3: 1)\n", ""},
        {"wrong record kind", {"@kind4"}, 1, "",
            "tarvo-trace: @kind4: item 2 at byte offset 10: the record kind is 4, not 5\n"},
        {"truncated value", {"@cut"}, 1, "",
            "tarvo-trace: @cut: item 1 at byte offset 0 (tag 12) is truncated: its value needs 182 bytes from byte "
            "offset 8, 181 remain\n"},
        {"file after --", {"--", "@empty"}, 0, "@empty: no profiling records\n", ""},
        {"not a trace", {"@png"}, 1, "",
            "tarvo-trace: @png: not a trace file: its first item (tag 1196314761) would need 169478669 bytes from "
            "byte offset 8, 4 remain\n"},
    };
    // The directory is known only at run time, so the cases write "@cut" and this turns it into
    // dir_ + "/cut", in the arguments and the expected texts alike. A new file needs its name in
    // this list too, or its token reaches the tool unchanged.
    auto expand = [this](std::string s) {
        for (const char* name : {"empty", "other", "kind4", "cut", "missing", "fifo", "png"}) {
            const std::string token = std::string("@") + name;
            // The search restarts from the beginning after each replacement. It ends because the
            // inserted path has "/" before the name, not "@", provided dir_ itself holds no such
            // token.
            for (size_t at = s.find(token); at != std::string::npos; at = s.find(token)) {
                s.replace(at, token.size(), dir_ + "/" + name);
            }
        }
        return s;
    };
    // The checks in this loop are EXPECT and not ASSERT, so one failing case does not hide the
    // ones after it. SCOPED_TRACE adds the case's name to each failure.
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            args.push_back(expand(a));
        }
        const ToolResult r = Trace(args);
        EXPECT_EQ(r.status, c.status) << Show(r);
        // find() succeeds for an empty string in any output, so silence has to be checked by
        // comparing the whole stream.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(expand(c.out)), std::string::npos) << Show(r);
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(expand(c.err)), std::string::npos) << Show(r);
        }
    }
}

// A written file: two models, three ops, other tags between the records.
TEST_F(Scratch, TableAndChromeOfAWrittenFile)
{
    // The stamp is taken as the end of the op. The start expected in the Chrome file is therefore
    // stamp - duration, which for the first record is 1000 - 10 = 990.
    struct In {
        uint32_t modelId;
        const char* model;
        const char* label;
        uint64_t stamp, duration;
    };
    // The durations are picked to force a tie: b2i totals 10 + 20 and i2b totals 30, so only the
    // label can order them. The rs rows add up to 400 + 200 = 600 and come first.
    const In records[] = {
        {1, "net", "b2i(Buffer2Image)", 1000, 10},
        {1, "net", "rs(ResizeBilinear)", 1500, 400},
        {1, "net", "i2b(Image2Buffer)", 1600, 30},
        {2, "other", "rs(ResizeBilinear)", 2500, 200},
        {2, "other", "b2i(Buffer2Image)", 2600, 20},
    };
    // One item with tag 77 here and one after each of the five records make the 6 skipped items
    // expected below. Those after the records have no value bytes, so stepping over a zero length
    // is covered as well.
    std::vector<Bytes> parts{Item(77, {9})};
    for (const In& in : records) {
        RecordFields f;
        f.modelId = in.modelId;
        f.modelField = in.model;
        f.label = in.label;
        f.timeStampUs = in.stamp;
        f.durationUs = in.duration;
        parts.push_back(Item(12, RecordValue(f)));
        parts.push_back(Item(77, {}));
    }
    const std::string file = Write("trace", Concat(parts));
    const std::string json = Path("out.json");
    const ToolResult r = Trace({file, "--chrome", json});
    // Fatal, because the rest of the test reads the file this run should have written.
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(file + ": 5 profiling records\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("models: \"net\" (id 1, 3 records), \"other\" (id 2, 2 records)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("skipped 6 items with other tags (tag 77: 6)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote 5 Chrome trace events to " + json + "\n"), std::string::npos) << r.out;
    const std::vector<Row> rows = TableRows(r.out);
    // The loop below indexes want by the number of rows, so a longer table has to stop the test
    // here.
    ASSERT_EQ(rows.size(), 3u) << r.out;
    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        // count, total, median, mean, min, max
        {"rs(ResizeBilinear)", {"2", "600", "300.0", "300.0", "200", "400"}},
        {"b2i(Buffer2Image)", {"2", "30", "15.0", "15.0", "10", "20"}}, // ties go by label
        {"i2b(Image2Buffer)", {"1", "30", "30.0", "30.0", "30", "30"}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].label, want[i].first) << "row " << i;
        EXPECT_EQ(rows[i].numbers, want[i].second) << "row " << i;
    }

    // One thread per op type, numbered by type name; the models and the op
    // types named by metadata events after the complete events.
    const std::map<std::string, int> tid = {{"Buffer2Image", 1}, {"Image2Buffer", 2}, {"ResizeBilinear", 3}};
    // Takes what stands between the parentheses. In "b2i(Buffer2Image)" the '(' is at 3 and the
    // size is 17, so 17 - 3 - 2 = 12 characters are taken from position 4.
    const auto typeOf = [](const std::string& label) {
        return label.substr(label.find('(') + 1, label.size() - label.find('(') - 2);
    };
    nlohmann::json wantEvents = nlohmann::json::array();
    // The complete events are expected in the order of the records in the file, with the start
    // worked out from the end: the second has ts 1500 - 400 = 1100.
    for (const In& in : records) {
        wantEvents.push_back({{"name", in.label}, {"ph", "X"}, {"ts", in.stamp - in.duration}, {"dur", in.duration},
            {"pid", in.modelId}, {"tid", tid.at(typeOf(in.label))},
            {"args", {{"model_name", in.model}, {"model_id", in.modelId}}}});
    }
    // std::map walks its keys in ascending order, so the metadata is expected sorted by model id,
    // and the threads after it by model id and then thread number.
    for (const auto& process : std::map<uint32_t, std::string>{{1, "net"}, {2, "other"}}) {
        wantEvents.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", process.first}, {"tid", 0},
            {"args", {{"name", process.second}}}});
    }
    // Model 2 has no Image2Buffer record, so its threads are 1 and 3 with no 2. Thread numbers
    // belong to the op type across the whole file and are not counted again for each model.
    for (const auto& thread : std::map<std::pair<uint32_t, int>, std::string>{{{1, 1}, "Buffer2Image"},
             {{1, 2}, "Image2Buffer"}, {{1, 3}, "ResizeBilinear"}, {{2, 1}, "Buffer2Image"},
             {{2, 3}, "ResizeBilinear"}}) {
        wantEvents.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", thread.first.first}, {"tid", thread.first.second},
            {"args", {{"name", thread.second}}}});
    }
    const nlohmann::json doc = nlohmann::json::parse(ReadBytes(json));
    // Comparing the arrays whole checks the order and rules out extra events. The order of keys
    // inside an event does not matter.
    EXPECT_EQ(doc.at("traceEvents"), wantEvents);

    // The same table for machines: JSON with the models, and CSV.
    const ToolResult asJson = Trace({"--json", file});
    ASSERT_EQ(asJson.status, 0) << Show(asJson);
    const nlohmann::json summary = nlohmann::json::parse(asJson.out);
    EXPECT_EQ(summary.at("records"), 5);
    EXPECT_EQ(summary.at("models"), nlohmann::json::parse(R"([{"name": "net", "id": 1, "records": 3},
        {"name": "other", "id": 2, "records": 2}])"));
    EXPECT_EQ(summary.at("other_tags"), nlohmann::json::parse(R"({"77": 6})"));
    // The raw string needs the delimiter j because a label such as "rs(ResizeBilinear)" contains a
    // parenthesis followed by a quote, which would end a plain raw string.
    EXPECT_EQ(summary.at("ops"), nlohmann::json::parse(R"j([
        {"op": "rs(ResizeBilinear)", "type": "ResizeBilinear", "count": 2, "total_us": 600, "median_us": 300.0,
         "mean_us": 300.0, "min_us": 200, "max_us": 400},
        {"op": "b2i(Buffer2Image)", "type": "Buffer2Image", "count": 2, "total_us": 30, "median_us": 15.0,
         "mean_us": 15.0, "min_us": 10, "max_us": 20},
        {"op": "i2b(Image2Buffer)", "type": "Image2Buffer", "count": 1, "total_us": 30, "median_us": 30.0,
         "mean_us": 30.0, "min_us": 30, "max_us": 30}])j"));
    const ToolResult asCsv = Trace({"--csv", file});
    ASSERT_EQ(asCsv.status, 0) << Show(asCsv);
    // Equality with the whole output also shows that the record count and skipped tags of the
    // plain table stay out of the CSV.
    EXPECT_EQ(asCsv.out, "op,type,count,total_us,median_us,mean_us,min_us,max_us\r\n"
                         "rs(ResizeBilinear),ResizeBilinear,2,600,300.0,300.0,200,400\r\n"
                         "b2i(Buffer2Image),Buffer2Image,2,30,15.0,15.0,10,20\r\n"
                         "i2b(Image2Buffer),Image2Buffer,1,30,30.0,30.0,30,30\r\n");
}

// CSV quotes what needs quoting and, as JSON does, writes bytes that are not
// UTF-8 as U+FFFD.
TEST_F(Scratch, CsvQuotesAndReplacesBytes)
{
    RecordFields f;
    // One label brings together a comma, quotes and the byte FF, which cannot occur in UTF-8. The
    // field is expected in quotes, with each inner quote doubled and FF replaced by EF BF BD.
    f.label = "a,\"b\"\xff(T)";
    const std::string file = Write("trace", Item(12, RecordValue(f)));
    const ToolResult r = Trace({"--csv", file});
    ASSERT_EQ(r.status, 0) << Show(r);
    // The first CRLF ends the header line, so the row begins two characters after it.
    const std::string row = r.out.substr(r.out.find("\r\n") + 2);
    // The label has a comma of its own, so its end is found by the type column ",T," that follows
    // it and not by the first comma.
    EXPECT_EQ(row.substr(0, row.find(",T,")), "\"a,\"\"b\"\"\xef\xbf\xbd(T)\"") << r.out;
}

// A Chrome file that cannot be written fails the run; with --json standard
// output holds the failure's object alone, not the summary before it.
TEST_F(Scratch, UnwritableChromeFileIsAnError)
{
    // The trace itself is good, which leaves writing the Chrome file as the step that fails.
    const std::string file = Write("trace", Item(12, RecordValue(RecordFields{})));
    // A missing parent directory stops even root from creating the file, which a directory without
    // write permission would not.
    const std::string json = dir_ + "/no/such/dir/out.json";
    const std::string sentence = "cannot write " + json + ": No such file or directory";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* out; // the whole of stdout, or null when not looked at
    };
    // A case below keeps a pointer into this string, so it has to live as long as the cases do.
    const std::string failure = "{\"ok\":false,\"exit_status\":1,\"message\":\"" + sentence + "\"}\n";
    const Case cases[] = {
        {"table", {}, nullptr},
        {"--json", {"--json"}, failure.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the "--chrome=NAME" spelling, where the written file test passes the name as a
        // separate argument.
        std::vector<std::string> args = {file, "--chrome=" + json};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolResult r = Trace(args);
        EXPECT_EQ(r.status, 1) << Show(r);
        // The whole of stderr is compared: a failure with status 1 is not a usage error, so no
        // pointer to --help may follow the sentence.
        EXPECT_EQ(r.err, "tarvo-trace: " + sentence + "\n") << Show(r);
        if (c.out != nullptr) {
            EXPECT_EQ(r.out, c.out) << Show(r);
        }
    }
}

// ------------------------------------------------------------ real run ----

// The records of a trace file, read straight from the layout.
struct RefRecord {
    uint32_t modelId;
    uint64_t stamp, duration;
    std::string model, label;
};

// Reads n bytes, at most 8, lowest byte first, by starting at the far end and shifting: 0C 01 00
// 00 gives 0x010C = 268. There is no bounds check, so the caller must know that at + n lies within
// b.
uint64_t Le(const Bytes& b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | b[at + static_cast<size_t>(i)];
    }
    return v;
}

// A second reading of the format, built on Le alone, to hold the tool's output against. Offsets of
// all items go to itemStarts, not just those of records, and are appended, so pass an empty
// vector.
std::vector<RefRecord> RefRecords(const Bytes& file, std::vector<size_t>& itemStarts)
{
    std::vector<RefRecord> out;
    // Goes on only while a whole 8-byte tag and length remain. Each pass moves on by at least
    // those 8 bytes, so a zero length cannot stall the loop.
    for (size_t at = 0; at + 8 <= file.size();) {
        itemStarts.push_back(at);
        const uint64_t tag = Le(file, at, 4);
        const size_t length = static_cast<size_t>(Le(file, at + 4, 4));
        const size_t v = at + 8;
        // The value must lie inside the file before its fields are read, and a length above 160
        // keeps length - 161 below from wrapping around.
        if (tag == 12 && v + length <= file.size() && length > 160) {
            RefRecord r;
            r.modelId = static_cast<uint32_t>(Le(file, v, 4));
            r.stamp = Le(file, v + 8, 8);
            r.duration = Le(file, v + 16, 8);
            // The model is read up to its NUL, while the label's size comes from the item's length
            // without the last byte: a value of 182 bytes has a label of 182 - 161 = 21.
            r.model = reinterpret_cast<const char*>(&file[v + 24]);
            r.label.assign(reinterpret_cast<const char*>(&file[v + 160]), length - 161);
            out.push_back(r);
        }
        at = v + length;
    }
    return out;
}

// Adds nothing to the fixture but a suite name, so that a gtest filter such as RealRun.* can
// select or leave out the test that needs an OpenCL device.
class RealRun : public Scratch {};

TEST_F(RealRun, TableAndChromeOfAProfiledRun)
{
    const std::string trace = Path("run.trace");
    // PoCL's CPU device through the ICD loader; its memory after unload has no
    // names to suppress, so the producer runs without the leak check.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // RunTool takes a name with nothing after "=" as a request to remove the variable. Of repeated
    // sanitizer options the last one counts, so detect_leaks=0 goes behind what the caller set:
    // "a=1" becomes "a=1:detect_leaks=0".
    const std::vector<std::string> env = {"TARVO_OPENCL_DEVICE_TYPE=cpu", "TARVO_OPENCL_LIBRARY=", "HILOG_STDERR=0",
        "ASAN_OPTIONS=" + std::string(asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : "") +
            "detect_leaks=0"};
    // Three iterations without warmup, with three ops launched in each, give the 9 records
    // expected below.
    const std::vector<std::string> producer = {TARVO_RUN_PATH, "--shape", "1x3x8x8", "--seed", "1", "--size",
        "16x16", "--profile", trace, "--device", "cpu", "--iterations", "3", "--warmup", "0"};
    const ToolResult made = RunTool(producer, env);
    ASSERT_EQ(made.status, 0) << Show(made);
    const Bytes bytes = ReadBytes(trace);
    std::vector<size_t> starts;
    const std::vector<RefRecord> ref = RefRecords(bytes, starts);
    ASSERT_EQ(ref.size(), 9u) << "records in " << bytes.size() << " bytes";

    const std::string json = Path("run.json");
    const ToolResult r = RunTool({TARVO_TRACE_PATH, trace, "--chrome", json});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("\"" + ref[0].model + "\" (id " + std::to_string(ref[0].modelId) + ", 9 records)"),
        std::string::npos) << r.out;
    // One row per op, each launched once per run; the types in the labels.
    const std::vector<Row> rows = TableRows(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    std::map<std::string, std::string> types;
    for (const Row& row : rows) {
        // The last '(' starts the type, so one earlier in the label does no harm. Two rows of the
        // same type would share a key, which the check of types.size() after the loop catches.
        const size_t open = row.label.rfind('(');
        ASSERT_NE(open, std::string::npos) << row.label;
        types[row.label.substr(open)] = row.label;
        ASSERT_EQ(row.numbers.size(), 6u) << r.out;
        EXPECT_EQ(row.numbers[0], "3") << row.label;
        uint64_t total = 0;
        // The expected total is summed from the file's own records, as the durations of a real run
        // cannot be known beforehand.
        for (const RefRecord& rr : ref) {
            total += rr.label == row.label ? rr.duration : 0;
        }
        EXPECT_EQ(row.numbers[1], std::to_string(total)) << row.label;
    }
    EXPECT_EQ(types.size(), 3u) << r.out;
    for (const char* type : {"(Buffer2Image)", "(ResizeBilinear)", "(Image2Buffer)"}) {
        EXPECT_EQ(types.count(type), 1u) << type << " missing in\n" << r.out;
    }

    const nlohmann::json doc = nlohmann::json::parse(ReadBytes(json));
    EXPECT_EQ(doc.at("displayTimeUnit"), "ms");
    nlohmann::json events = nlohmann::json::array();
    // Leaves out the metadata events, so that event i can be compared with record i.
    for (const auto& e : doc.at("traceEvents")) {
        if (e.at("ph") == "X") {
            events.push_back(e);
        }
    }
    ASSERT_EQ(events.size(), 9u);
    for (size_t i = 0; i < events.size(); ++i) {
        const RefRecord& want = ref[i];
        const auto& e = events[i];
        EXPECT_EQ(e.at("ph"), "X") << "event " << i;
        EXPECT_EQ(e.at("name"), want.label) << "event " << i;
        // The record stores the end and the event the start, so start plus duration must give the
        // stamp back exactly.
        EXPECT_EQ(e.at("ts").get<uint64_t>() + e.at("dur").get<uint64_t>(), want.stamp) << "event " << i;
        EXPECT_EQ(e.at("dur").get<uint64_t>(), want.duration) << "event " << i;
        EXPECT_EQ(e.at("args").at("model_name"), want.model) << "event " << i;
        EXPECT_EQ(e.at("args").at("model_id"), want.modelId) << "event " << i;
    }

    // The same file cut inside its last item.
    ASSERT_FALSE(starts.empty());
    const size_t last = starts.back();
    // Dropping 10 bytes keeps the last item's tag and length whole as long as its value has at
    // least 10. The value still needs size - last - 8 bytes while size - last - 18 remain, so one
    // of 182 bytes would have 172 left.
    const std::string cut = Write("cut.trace", Bytes(bytes.begin(), bytes.end() - 10));
    const ToolResult bad = RunTool({TARVO_TRACE_PATH, cut});
    EXPECT_EQ(bad.status, 1) << Show(bad);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "tarvo-trace: " + cut + ": item " + std::to_string(starts.size()) + " at byte offset " +
        std::to_string(last) + " (tag " + std::to_string(Le(bytes, last, 4)) + ") is truncated: its value needs " + std::to_string(bytes.size() - last - 8) +
        " bytes from byte offset " + std::to_string(last + 8) + ", " + std::to_string(bytes.size() - last - 18) +
        " remain\n");
}

} // namespace
