/*
 * Follows a tool call's JSON arguments from the schema check, through binding to typed values with
 * defaults, to the reading of nested records. The checks run on the schemas of the real tools plus
 * one made-up tool whose parameters nest, because the page tools' cases here send flat values.
 * Later tests turn to the serving side: they read a generated input schema back and compare the
 * whole tool list with a stored copy, byte for byte. Error texts are written out in full, so a
 * changed wording fails a test just as a changed rule does.
 */
#include "Mcp/ToolArguments.hpp"

#include "Mcp/McpTools.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolParamRecords.hpp"
#include "Mcp/ToolTable.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace Tovra::Bridge::Mcp {
namespace {

// Throws when the text does not parse, so a typo in a test's own JSON ends that test instead of
// passing for a refusal by the code under test. The parsed value is moved out, and the caller owns
// it.
Protocol::RawJson json(std::string_view text) {
    auto parsed = Protocol::RawJson::Parse(text);
    if (!parsed) {
        throw std::invalid_argument("bad JSON in a test: " + std::string(text));
    }
    return std::move(*parsed);
}

// A tool with structured parameters, to reach the nested checks.
ToolDeclaration nestedTool() {
    // Every parameter is optional, so a case can send just the one it is about and no
    // missing-argument error gets in first. Only the items of rules may be null; the case that
    // sends [null,{...}] depends on that OrNull.
    return ToolDeclaration{
        "nested_tool",
        "A tool with structured parameters.",
        {},
        {ToolParameter::Optional("element", ToolParamRecords::Element(), "An element."),
         ToolParameter::Optional("fields", ParamType::ArrayOf(ToolParamRecords::FormField()), "Fields."),
         ToolParameter::Optional("rules", ParamType::ArrayOf(ToolParamRecords::Rule().OrNull()), "Rules."),
         ToolParameter::Optional("geolocation", ToolParamRecords::Geolocation(), "Where."),
         ToolParameter::Optional("tags", ParamType::ArrayOf(ParamType::String()), "Tags.")}};
}

// The text of the invalid-parameters error that checking `arguments` for `tool` raises, or "" when it passes.
std::string checkText(const std::string& tool, std::string_view arguments) {
    // Built on the first call and kept for the later ones. The real schemas are copied into a new
    // map because nested_tool is added to it, and the shared ones must stay as they are.
    static const auto schemas = [] {
        auto all = std::make_shared<ToolArguments::Schemas>(*McpTools::Schemas());
        all->emplace("nested_tool", json(nestedTool().InputSchemaJson()));
        return all;
    }();
    const auto args = json(arguments);
    // Check reports a refusal by throwing, so getting past the try block means that the arguments
    // passed.
    try {
        ToolArguments::Check(schemas->at(tool), args.Members(), "");
    } catch (const Net::McpProtocolError& error) {
        // -32602 is the JSON-RPC code for invalid params. Checking it here covers each refused
        // case, and EXPECT lets the helper go on and return the text as well.
        EXPECT_EQ(error.Code, -32602);
        return error.what();
    }
    return "";
}

TEST(ToolArgumentsTest, ChecksArgumentsAgainstTheToolsSchemaInTheFixedOrder) {
    // The two ids that page_snapshot requires, without the braces, so that a row can append more
    // members and close the object itself.
    const std::string ids = R"("browserId":"chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa")";
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Expected;
    };
    // An integer is judged by its spelling as well as its value: 2.0 and 1e3 are whole numbers but
    // are refused. The range is that of a signed 64-bit integer, so 9223372036854775808, which is
    // 2^63, is one too large, while -9223372036854775808 just fits. null passes for cursor, whose
    // type lists it, and fails for mode. A wrong member in a nested record is named by its path,
    // such as fields[1].value for the second item, but an item that is itself of the wrong type is
    // named by its list, as in 'tags' items.
    const Case cases[] = {
        {"browser_list", "{}", ""},
        {"browser_list", R"({"browserId":"chrome-abcdefgh"})", "unexpected argument"},
        {"page_snapshot", R"({"browserId":"chrome-abcdefgh"})", "missing required argument 'pageId'"},
        {"page_snapshot", R"({"pageId":1})", "missing required argument 'browserId'"},
        // A repeated name is found before anything else, even a missing required one.
        {"page_snapshot", R"({"browserId":"a","browserId":"b"})", "duplicate argument"},
        // Required names are checked before the types.
        {"page_snapshot", R"({"browserId":1})", "missing required argument 'pageId'"},
        {"page_snapshot", "{" + ids + R"(,"maxElements":2.5})", R"(argument 'maxElements' must be of type "integer")"},
        {"page_snapshot", "{" + ids + R"(,"maxElements":"300"})",
         R"(argument 'maxElements' must be of type "integer")"},
        {"page_snapshot", "{" + ids + R"(,"maxElements":2.0})", R"(argument 'maxElements' must be of type "integer")"},
        {"page_snapshot", "{" + ids + R"(,"maxElements":1e3})", R"(argument 'maxElements' must be of type "integer")"},
        {"page_snapshot", "{" + ids + R"(,"maxElements":9223372036854775808})",
         R"(argument 'maxElements' must be of type "integer")"},
        {"page_snapshot", "{" + ids + R"(,"maxElements":-9223372036854775808})", ""},
        {"page_snapshot", "{" + ids + R"(,"maxElements":-0})", ""},
        {"page_snapshot", "{" + ids + R"(,"mode":null})", R"(argument 'mode' must be of type "string")"},
        {"page_snapshot", "{" + ids + R"(,"cursor":null})", ""},
        {"page_snapshot", "{" + ids + R"(,"cursor":7})", R"(argument 'cursor' must be of type ["string","null"])"},
        // Arguments are checked in the order they were sent.
        {"page_snapshot", "{" + ids + R"(,"mode":1,"zzz":1})", R"(argument 'mode' must be of type "string")"},
        {"page_snapshot", "{" + ids + R"(,"zzz":1,"mode":1})", "unexpected argument"},
        {"nested_tool", R"({"element":{"role":"button","name":"Save"}})", ""},
        {"nested_tool", R"({"element":{"role":"button","role":"link"}})", "duplicate argument"},
        {"nested_tool", R"({"element":{"role":"button","x":1}})", "unexpected argument"},
        {"nested_tool", R"({"element":{"role":7}})", R"(argument 'element.role' must be of type "string")"},
        // Record members are never required: the tools name what they miss.
        {"nested_tool", R"({"element":{},"geolocation":{"latitude":1}})", ""},
        {"nested_tool", R"({"fields":[{"ref":"A1","value":"x"},{"ref":"A2","value":1}]})",
         R"(argument 'fields[1].value' must be of type "string")"},
        {"nested_tool", R"({"fields":["A1"]})", R"(argument 'fields' items must be of type "object")"},
        {"nested_tool", R"({"rules":[null,{"urlPattern":"*","headers":[{"name":"a","value":2}]}]})",
         R"(argument 'rules[1].headers[0].value' must be of type "string")"},
        {"nested_tool", R"({"tags":["a",1]})", R"(argument 'tags' items must be of type "string")"},
    };
    // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
    for (const auto& c : cases) {
        EXPECT_EQ(checkText(c.Tool, c.Arguments), c.Expected) << c.Tool << " " << c.Arguments;
    }
}

// Fits takes a schema's whole type member and FitsName a single name. In a list one fitting name
// is enough, so 1 passes ["string","integer"] by the second name, while the 7 in ["string",7] is
// no name and matches nothing. A schema they do not understand lets the value through: the type 7
// and the name "whatever" both accept 1. The type "number" takes 1e3, a spelling that "integer"
// refuses in the cases above.
TEST(ToolArgumentsTest, FitsReadsTypeNamesAndLists) {
    const auto one = json("1");
    EXPECT_TRUE(ToolArguments::Fits(json(R"(["string","integer"])"), one));
    EXPECT_FALSE(ToolArguments::Fits(json(R"(["string",7])"), one));
    EXPECT_TRUE(ToolArguments::Fits(json("7"), one)) << "a type member of another kind fits everything";
    EXPECT_TRUE(ToolArguments::FitsName("whatever", one));
    EXPECT_TRUE(ToolArguments::FitsName("number", json("1e3")));
    EXPECT_FALSE(ToolArguments::FitsName("boolean", json("null")));
}

TEST(ToolArgumentsTest, InputSchemaShowsTypesDefaultsAndRequiredNames) {
    const auto& tools = McpTools::Declarations();
    const auto found =
        std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t.Name == "page_get_text"; });
    // Must stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(found, tools.end());
    const auto schema = json(found->InputSchemaJson());
    EXPECT_EQ(schema.Find("type")->AsString(), "object");
    EXPECT_EQ(schema.Find("required")->ToJson(), R"(["browserId","pageId"])");
    const auto* properties = schema.Find("properties");
    ASSERT_NE(properties, nullptr);
    std::vector<std::string> names;
    // Collected into a vector because the order of the names is part of what is checked, not just
    // their presence.
    for (const auto& member : properties->Members()) {
        names.push_back(member.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"browserId", "pageId", "snapshotId", "ref", "maxChars"}));
    EXPECT_EQ(
        properties->Find("maxChars")->ToJson(),
        R"({"type":"integer","description":"Maximum characters (UTF-16 units) returned, 1-100000. Default 20000.","default":20000})");
    EXPECT_EQ(properties->Find("ref")->Find("type")->ToJson(), R"(["string","null"])");
    // Find gives a null pointer for a member that is not there. The required browserId must have
    // no default member at all, which is different from one set to null.
    EXPECT_EQ(properties->Find("browserId")->Find("default"), nullptr);

    // A tool without parameters still writes an empty properties object, but leaves out required
    // instead of writing an empty list.
    const auto empty = json(std::find_if(tools.begin(), tools.end(), [](const auto& t) {
                                return t.Name == "browser_list";
                            })->InputSchemaJson());
    EXPECT_EQ(empty.ToJson(), R"({"type":"object","properties":{}})");
}

TEST(ToolArgumentsTest, BindingTakesDefaultsAndTreatsNullAsLeftOut) {
    const auto& tools = McpTools::Declarations();
    const auto& snapshot =
        *std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t.Name == "page_snapshot"; });
    // Covers three ways to give a value: mode and viewportOnly are not sent and take their
    // defaults, cursor is sent as null and counts as left out, and -0 is a valid integer that
    // binds as 0.
    const auto given =
        json(R"({"browserId":"chrome-abcdefgh","pageId":"p","cursor":null,"maxElements":-0,"maxTextChars":1000})");
    const ToolArgs args(snapshot, &given);
    EXPECT_EQ(args.String("mode"), "full");
    EXPECT_FALSE(args.Bool("viewportOnly"));
    EXPECT_EQ(args.Int("maxElements"), 0);
    EXPECT_EQ(args.Int("maxTextChars"), 1000);
    EXPECT_EQ(args.OptionalString("cursor"), std::nullopt);
    // Asking for a name that the tool does not declare is a mistake in the program, so it raises
    // std::logic_error, where bad arguments from a caller raise McpProtocolError as below.
    EXPECT_THROW((void)args.String("nope"), std::logic_error);

    // A call that bypassed the filter still gets the filter's texts.
    const auto bad = json(R"({"browserId":"chrome-abcdefgh","maxElements":2.0})");
    // Construction accepts both faults, the 2.0 and the missing pageId. The error comes when an
    // argument is read, so each getter has its own try block.
    const ToolArgs badArgs(snapshot, &bad);
    try {
        (void)badArgs.Int("maxElements");
        // Reached only when the getter returned a value. Without this line, a binding that quietly
        // took 2.0 would pass the test.
        ADD_FAILURE() << "2.0 bound as an integer";
    } catch (const Net::McpProtocolError& error) {
        EXPECT_STREQ(error.what(), R"(argument 'maxElements' must be of type "integer")");
    }
    try {
        (void)badArgs.String("pageId");
        ADD_FAILURE() << "a missing required argument bound";
    } catch (const Net::McpProtocolError& error) {
        EXPECT_STREQ(error.what(), "missing required argument 'pageId'");
    }
    // Arguments are handed over by pointer because a call may carry none. With nullptr the
    // declared default still applies, here 300.
    const ToolArgs none(snapshot, nullptr);
    EXPECT_EQ(none.Int("maxElements"), 300);
}

TEST(ToolArgumentsTest, StructuredArgumentsReadByTheirJsonNames) {
    const auto rules =
        json(R"([{"urlPattern":"*://x/*","action":"mock","headers":[null,{"name":"a"}],"status":200},null])");
    // Each item becomes an optional, so a null keeps its place in the list: read[0] is the rule
    // and read[1] is empty. The positions must survive because later refusals name a rule by its
    // index, as in "rules[1] is null".
    const auto read = ToolParamRecords::ReadList<RuleArg>(rules, "rules", &ToolParamRecords::ReadRule);
    ASSERT_EQ(read.size(), 2u);
    ASSERT_TRUE(read[0].has_value());
    EXPECT_EQ(read[0]->UrlPattern, "*://x/*");
    EXPECT_EQ(read[0]->Status, 200);
    ASSERT_TRUE(read[0]->Headers.has_value());
    // The same holds one level down. The null header stays at index 0, and {"name":"a"} at index 1
    // reads with its value empty; the reader leaves it to the tool to refuse the gap.
    EXPECT_FALSE((*read[0]->Headers)[0].has_value());
    EXPECT_EQ((*read[0]->Headers)[1], (HeaderArg{"a", std::nullopt}));
    EXPECT_FALSE(read[1].has_value());

    // A member sent as null and a member not sent read alike: accuracy is null, longitude is
    // missing, and both come out as nullopt.
    const auto geo = ToolParamRecords::ReadGeolocation(json(R"({"latitude":48.5,"accuracy":null})"), "geolocation");
    EXPECT_EQ(geo, (GeolocationArg{48.5, std::nullopt, std::nullopt}));
    const auto conditions =
        ToolParamRecords::ReadNetworkConditions(json(R"({"offline":true,"latencyMs":20})"), "conditions");
    EXPECT_EQ(conditions.Offline, true);
    EXPECT_EQ(conditions.LatencyMs, 20);
    EXPECT_EQ(conditions.UploadKbps, std::nullopt);
}

} // namespace
} // namespace Tovra::Bridge::Mcp

namespace Tovra::Bridge::Mcp {
namespace {

// What tools/list served before the declarations moved into the schema tables, one tool per four
// lines: name, description, input schema, and the four hints (readOnly, idempotent, destructive,
// openWorld) as digits. The server writes these verbatim, so equal descriptors serve equal bytes.
std::string servedDescriptors() {
    std::ostringstream out;
    for (const auto& tool : McpTools::Declarations()) {
        const auto descriptor = tool.Descriptor();
        const auto hint = [](const std::optional<bool>& value) { return value ? (*value ? "1" : "0") : "-"; };
        out << descriptor.Name << '\n'
            << descriptor.Description << '\n'
            << descriptor.InputSchemaJson << '\n'
            << hint(descriptor.Annotations.ReadOnly) << hint(descriptor.Annotations.Idempotent)
            << hint(descriptor.Annotations.Destructive) << hint(descriptor.Annotations.OpenWorld) << '\n';
    }
    return out.str();
}

TEST(ToolTableTest, TheGeneratedDeclarationsServeTheSameBytesAsBefore) {
    // Binary mode keeps the platform from translating line ends, which would hide or invent
    // differences in a comparison of bytes.
    std::ifstream file(std::string(TOVRA_SOURCE_DIR) + "/tests/Mcp/data/tool-descriptors.txt", std::ios::binary);
    ASSERT_TRUE(file) << "no tool-descriptors.txt";
    std::ostringstream golden;
    golden << file.rdbuf();
    const auto served = servedDescriptors();
    // The whole strings are compared first because the line loop cannot see each difference, such
    // as a missing newline at the very end.
    if (served != golden.str()) {
        // Name the first line that differs rather than printing 60 kB.
        std::istringstream a(served), b(golden.str());
        std::string left, right;
        for (int line = 1; std::getline(a, left) && std::getline(b, right); ++line) {
            ASSERT_EQ(left, right) << "line " << line;
        }
        FAIL() << "the tool lists differ in length";
    }
}

TEST(ToolTableTest, EveryToolClassHasItsToolsAndNoneIsLost) {
    std::size_t total = 0;
    // The groups are listed by hand. A group missing here makes the sum fall short of All(), and
    // the literal 43 below also catches a tool that vanished from its group and from the table at
    // once, so it has to change with every tool added or removed.
    for (const std::string_view group : {"TovraTools", "TovraWriteTools", "TovraScriptUploadTools", "TovraDevTools",
                                         "TovraDownloadTools", "TovraEmulationTools", "TovraTabTools",
                                         "TovraRecordingTools"}) {
        total += ToolTable::Group(group).size();
    }
    EXPECT_EQ(total, ToolTable::All().size());
    EXPECT_EQ(total, 43u);
    // An unknown name throws instead of giving an empty group, so a misspelt name cannot pass for
    // a class without tools.
    EXPECT_THROW(ToolTable::Group("TovraNoTools"), std::logic_error);
}

} // namespace
} // namespace Tovra::Bridge::Mcp
