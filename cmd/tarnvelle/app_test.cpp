// Option readers of the command tree: inherited and own options, switches given as false,
// defaults, lists and positional arguments.
#include "app.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnvelle::cli {
namespace {

TEST(TreeTest, ReadersSeeOwnAndInheritedOptions) {
  Tree t;
  CLI::App* root = &t.root();
  t.Text(root, "cluster", "", "c");
  t.Switch(root, "json", "j");
  CLI::App* group = t.Group(root, "g", "group");
  CLI::App* leaf = t.Command(group, "leaf", "leaf", "", nullptr);
  t.Text(leaf, "cluster", "", "own");
  t.Switch(leaf, "dns", "d");
  t.Int(leaf, "count", 4, "n", "n");
  t.TextList(leaf, "ip", "ips");
  t.Positional(leaf, "name", false);
  std::vector<std::string> args = {"g",    "leaf", "x",    "--dns=false", "--json",    "-n",  "7",
                                   "--ip", "a",    "--ip", "b",           "--cluster", "mine"};
  std::reverse(args.begin(), args.end());
  root->parse(args);
  std::ostringstream out, err;
  cli::Run run{base::Context::Background(), &t, leaf, out, err};
  EXPECT_EQ(GetArg(run, "name"), "x");
  EXPECT_TRUE(Given(run, "dns"));
  EXPECT_FALSE(GetBool(run, "dns"));  // given in its false form
  EXPECT_TRUE(GetBool(run, "json"));  // a root option after the sub-command
  EXPECT_EQ(GetInt(run, "count"), 7);
  EXPECT_EQ(GetStrings(run, "ip"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetStr(run, "cluster"), "mine");  // the command's own option wins
  EXPECT_EQ(*t.FindOpt(root, "cluster")->text, "");
  EXPECT_EQ(GetStr(run, "json"), "");   // not a text option
  EXPECT_FALSE(GetBool(run, "count"));  // not a switch
  EXPECT_EQ(Tree::Path(leaf), "tarnvelle g leaf");
}

TEST(TreeTest, EveryCommandPathExists) {
  auto t = BuildCLI("/tmp/none.sock");
  std::vector<std::string> paths;
  std::function<void(const CLI::App*)> walk = [&](const CLI::App* app) {
    paths.push_back(Tree::Path(app));
    for (const CLI::App* child : t->InfoOf(app).children) walk(child);
  };
  walk(&t->root());
  EXPECT_EQ(paths.size(), 62u);
  const std::vector<std::string> top = {"auth",      "cluster",  "config",      "diag",  "logs",
                                        "down",      "identity", "obfuscation", "peers", "ping",
                                        "speedtest", "set",      "show",        "up"};
  std::vector<std::string> got;
  for (const CLI::App* child : t->InfoOf(&t->root()).children) got.push_back(child->get_name());
  EXPECT_EQ(got, top);
}

}  // namespace
}  // namespace tarnvelle::cli
