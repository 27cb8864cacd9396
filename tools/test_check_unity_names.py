#!/usr/bin/env python3
"""The unity name check reads small sources as a compiler would see them in one batch: each case
is two files and the names the check must report as shared by both."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_unity_names  # noqa: E402

NS = "namespace Tovra::Bridge::Mcp {\nnamespace {\n%s\n}\n}\n"
NAMED = "namespace Tovra::Bridge::Mcp {\n%s\n}\n"

# (what, first file, second file, the names reported as clashing)
CASES = [
    ("same function in both anonymous namespaces",
     NS % "int waitCommand(int a) { return a; }", NS % "int waitCommand(int b) { return b; }", ["waitCommand"]),
    ("an overload with other parameters",
     NS % "int waitCommand(const Args& a);", NS % "void waitCommand(std::string_view text, int n) {}",
     ["waitCommand"]),
    ("a static function and an anonymous one",
     NAMED % "static bool ready() { return true; }", NS % "bool ready() { return false; }", ["ready"]),
    ("constants, classes, enums, aliases and templates",
     NS % ("constexpr int Limit = 3;\nstruct Browser { int a; };\nenum class Mode { A };\n"
           "using Row = std::pair<int, int>;\ntemplate <class T>\nT pick(T a) { return a; }"),
     NS % ("const std::string Limit = \"x\";\nclass Browser;\nstruct Browser final : Base {};\n"
           "enum class Mode : int { B };\nusing Row = std::pair<int, long>;\n"
           "template <typename T, typename U = void>\nstruct pick {};"),
     ["Limit", "Browser", "Mode", "Row", "pick"]),
    ("the enumerators of an unscoped enum", NS % "enum Kind { Open, Closed = 2 };", NS % "void Closed();",
     ["Closed"]),
    ("a const at namespace scope has internal linkage",
     NAMED % "const std::string_view ExtA = \"a\";\nchar* const Home = nullptr;",
     NAMED % "constexpr std::string_view ExtA = \"b\";\nconst char* const Home = \"h\";", ["ExtA", "Home"]),
    ("a pointer to const is no constant",
     NAMED % "const char* Greeting = \"hi\";", NAMED % "extern const char* Greeting;", []),
    ("a class defined in a named namespace",
     NAMED % "class Helper {\npublic:\n    int x;\n};", NAMED % "struct Helper { int y; };", ["Helper"]),
    ("gmock matchers", NAMED % "MATCHER_P(HasCode, code, \"\") { return arg.Code == code; }",
     NS % "MATCHER_P(HasCode, code, \"\") { return arg.Code != code; }", ["HasCode"]),
    ("macros left defined with other text", "#define SKIP_WITHOUT_PEER() return\n",
     "#define SKIP_WITHOUT_PEER() GTEST_SKIP()\n", ["SKIP_WITHOUT_PEER"]),
    ("namespaces nested in anonymous ones",
     "namespace Tovra::Bridge::Mcp {\nnamespace {\nnamespace detail {\nint depth();\n}\n}\n}\n",
     "namespace Tovra {\nnamespace Bridge::Mcp::detail {\nstatic int depth() { return 1; }\n}\n}\n", ["depth"]),
    ("a declaration after an initialiser that runs a lambda",
     NS % "const auto Table = [] { return std::vector<int>{1, 2}; }();\nint after();", NS % "int after();",
     ["after"]),
    # Legal in one translation unit, or not the file's own.
    ("the same alias declared again", NAMED % "namespace asio = boost::asio;\nusing tcp = asio::ip::tcp;",
     NS % "namespace asio = ::boost::asio;\nusing tcp = asio::ip::tcp;", []),
    ("the same using-declaration spelt from another namespace",
     NAMED % "using Storage::StateFileJson;", NAMED % "using Tovra::Bridge::Storage::StateFileJson;", []),
    ("the same macro text", "#define TOVRA_CHECK(x) if (!(x)) return\n", "#define TOVRA_CHECK(x)  if (!(x)) return\n",
     []),
    ("a macro undefined at the end", "#define ROW(a) {a, #a}\nint x;\n#undef ROW\n", "#define ROW(a) {#a}\n", []),
    ("other namespaces", "namespace Tovra::Bridge::Net {\nnamespace {\nint seed();\n}\n}\n",
     "namespace Tovra::Bridge::Relay {\nnamespace {\nint seed();\n}\n}\n", []),
    ("members, locals, member definitions and external functions",
     NAMED % ("struct Local;\nvoid ToolRunner::Add(int a) { int waitCommand = a; }\n"
              "int Shared(int a);\nclass Outer { static int inner; };\nint Outer::inner = 2;"),
     NAMED % "void Local();\nvoid ToolRunner::Add(long a) {}\nint Shared(long a);\nvoid other() { static int inner; }",
     []),
    ("comments, strings, gtest macros and using-directives",
     NS % "// int hidden();\n/* static int hidden(); */\nTEST(Suite, Case) { const char* t = \"int hidden();\"; }\n"
          "using namespace std::chrono_literals;",
     NS % "TEST(Suite, Other) {}\nINSTANTIATE_TEST_SUITE_P(All, Suite, ::testing::Values(1));\n"
          "using namespace std::chrono_literals;", []),
    ("operators for the file's own types",
     NS % "bool operator==(const A& a, const A& b) { return true; }",
     NS % "bool operator==(const B& a, const B& b) { return true; }", []),
]


def main():
    failures = 0
    for what, first, second, expected in CASES:
        names = check_unity_names.names_in(first, "a.cpp") + check_unity_names.names_in(second, "b.cpp")
        got = [b.name for _, b in check_unity_names.clashes(names)]
        if sorted(got) != sorted(expected):
            failures += 1
            print(f"FAIL {what}: reported {got}, expected {expected}")
    # The report names both places and the namespace.
    names = (check_unity_names.names_in("namespace A {\nnamespace {\n\nint f();\n}\n}\n", "x/One.cpp")
             + check_unity_names.names_in("namespace A {\nstatic int f() { return 0; }\n}\n", "x/Two.cpp"))
    text = [check_unity_names.describe(a, b) for a, b in check_unity_names.clashes(names)]
    want = ["x/One.cpp:4: function 'f' and x/Two.cpp:2: function 'f' share a name in namespace A"]
    if text != want:
        failures += 1
        print(f"FAIL the report: {text}")
    print(f"{len(CASES) + 1 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
