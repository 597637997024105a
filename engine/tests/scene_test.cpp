/*
 * Exercises Scene end to end: Apply creates or merges objects by id, Remove and Wipe drop them,
 * Save writes a file that LoadFile reads back, and AnswerForm answers Form queries about the
 * object tree. Most tests start from Sample, a small tree of panels and texts linked by panel_id,
 * or from Chain, a deep line of panels. File tests work in fresh mkdtemp directories and check
 * results and leftovers alike: temporaries, permissions, links, special files and stale names from
 * other processes.
 */
#include "scene.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kovix_engine {
namespace {

using google::protobuf::util::MessageDifferencer;

// The size limit passed to every LoadFile call is 1 MiB; a file one byte longer is refused.
constexpr size_t kLimit = 1 << 20;

// A negative panel gives the object no panel_id, which leaves it at the top level.
kovix::Kobj Obj(uint64_t id, const std::string& type, const std::string& name, int64_t panel = -1) {
  kovix::Kobj k;
  k.set_id(id);
  k.set_type(type);
  k.set_name(name);
  if (panel >= 0) k.mutable_panel_id()->set_value(static_cast<uint64_t>(panel));
  return k;
}

std::string TempDir() {
  char tmpl[] = "/tmp/kovix-engine-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place, so the result is copied into a string before
  // tmpl goes out of scope.
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  return dir;
}

// Returns the names in dir other than . and .. in readdir's order, so tests sort before comparing
// several names. An unopenable dir gives an empty list.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// root: panel 1 {text 2, panel 3 {text 4}}, text 5
Scene Sample() {
  Scene s;
  s.Apply(Obj(1, "Panel", "outer"));
  kovix::Kobj t2 = Obj(2, "Text", "label", 1);
  t2.mutable_text()->set_str_text("hi");
  (*t2.mutable_transformation())["position"].set_x(2);
  s.Apply(t2);
  s.Apply(Obj(3, "Panel", "inner", 1));
  s.Apply(Obj(4, "Text", "deep", 3));
  s.Apply(Obj(5, "Text", "loose"));
  return s;
}

TEST(SceneTest, KeepsObjectsInCreationOrderAndDropsOpcodes) {
  Scene s = Sample();
  // Reapplying id 1 merges rather than adds. The empty name is not carried and the STOP opcode is
  // not kept, so object 1 still reads outer with DEFAULT.
  kovix::Kobj again = Obj(1, "Panel", "");
  again.set_opcode(kovix::STOP);
  s.Apply(again);
  auto objs = s.Objects();
  ASSERT_EQ(objs.size(), 5u);
  EXPECT_EQ(objs[0]->id(), 1u);
  EXPECT_EQ(objs[0]->name(), "outer");
  EXPECT_EQ(objs[0]->opcode(), kovix::DEFAULT);
  EXPECT_EQ(objs[4]->id(), 5u);
}

TEST(SceneTest, RemoveTakesNestedContentAlong) {
  Scene s = Sample();
  // Panel 1 takes text 2, panel 3 and text 4 with it, so 4 are removed and text 5 stays. An
  // unknown id removes nothing.
  EXPECT_EQ(s.Remove(1), 4u);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s.Find(5), nullptr);
  EXPECT_EQ(s.Remove(42), 0u);
  s.Wipe();
  EXPECT_EQ(s.size(), 0u);
}

TEST(SceneTest, SaveThenLoadGivesTheSameScene) {
  std::string dir = TempDir();
  std::string path = dir + "/scene.kvx";
  Scene s = Sample();
  s.Save(path);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"scene.kvx"});  // no temporary left behind
  // umask can only be read by setting it, so the old mask is restored at once.
  mode_t mask = umask(022);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);  // as a plain create makes it

  Scene loaded;
  auto ids = loaded.LoadFile(path, std::nullopt, {}, kLimit);
  // LoadFile returns the loaded ids in file order, which here is creation order.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  auto a = s.Objects();
  auto b = loaded.Objects();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(MessageDifferencer::Equals(*a[i], *b[i])) << i;
}

TEST(SceneTest, FailedSaveLeavesNothing) {
  std::string dir = TempDir();
  // Saving into a missing directory throws and leaves no temporary in dir.
  EXPECT_THROW(Sample().Save(dir + "/missing/scene.kvx"), EngineError);
  EXPECT_TRUE(Listing(dir).empty());
}

TEST(SceneTest, LoadPlacesFileTopLevelIntoThePanelAndHonoursTags) {
  std::string dir = TempDir();
  Sample().Save(dir + "/part.kvx");

  Scene s;
  s.Apply(Obj(100, "Panel", "host"));
  // Loading under panel 100 reparents only the file's top-level objects, 1 and 5. Tags select
  // objects by name or id text, label for 2 and 4 for 4, leaving their panels out.
  s.LoadFile(dir + "/part.kvx", 100, {}, kLimit);
  EXPECT_EQ(s.Find(1)->panel_id().value(), 100u);
  EXPECT_EQ(s.Find(5)->panel_id().value(), 100u);
  EXPECT_EQ(s.Find(4)->panel_id().value(), 3u);  // placed inside the file: unchanged

  Scene tagged;
  auto ids = tagged.LoadFile(dir + "/part.kvx", std::nullopt, {"label", "4"}, kLimit);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(tagged.size(), 2u);
}

TEST(SceneTest, LoadRefusesWhatIsNoSceneFile) {
  std::string dir = TempDir();
  std::ofstream(dir + "/bad.kvx") << "\xff\xff\xff not a scene";
  // an envelope whose transformation entry carries a field 3 beside its key
  std::string envelope = Obj(9, "Text", "t").SerializeAsString() + std::string("\x2a\x05\x0a\x01k\x18\x01", 7);
  std::ofstream(dir + "/unknown.kvx") << std::string("\x12", 1) << static_cast<char>(envelope.size()) << envelope;
  Scene s = Sample();
  // Each refused load, whether garbage, a missing file or an unknown field, leaves the five
  // objects untouched and adds no object 9.
  for (const char* name : {"/bad.kvx", "/absent.kvx", "/unknown.kvx"}) {
    EXPECT_THROW(s.LoadFile(dir + name, std::nullopt, {}, kLimit), EngineError) << name;
  }
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.Find(9), nullptr);
}

TEST(SceneTest, SaveRemovesStaleTemporariesOfItsOwnUserOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  std::string dir = TempDir();
  chmod(dir.c_str(), 01777);  // a shared directory
  // Forking a child that exits at once and reaping it yields a pid no process holds, so
  // temporaries named for it count as stale.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);  // its pid now names no process
  std::string stale = dir + "/scene.kvx.tmp-" + std::to_string(gone);
  std::ofstream(stale + "-mine") << "partial";
  std::ofstream(stale + "-theirs") << "partial";
  // Needs root to hand this copy to another owner; Save must remove only the copy owned by its own
  // user.
  ASSERT_EQ(chown((stale + "-theirs").c_str(), 65534, 65534), 0);
  Sample().Save(dir + "/scene.kvx");
  std::vector<std::string> left = Listing(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"scene.kvx", "scene.kvx.tmp-" + std::to_string(gone) + "-theirs"}));
}

// In a query, form.type carries the search key: a type, a name, or empty for the root.
// has_subform_data asks for nested data in the subforms.
kovix::Kobj Query(const std::string& type, bool children) {
  kovix::Kobj q = Obj(77, "Form", "Form_1");
  q.mutable_form()->set_type(type);
  q.mutable_form()->set_has_subform_data(children);
  return q;
}

TEST(SceneTest, FormFindsTheFirstNodeOfAKindBreadthFirst) {
  Scene s = Sample();
  // The query text matches objects of type Text.
  kovix::Kobj reply = s.AnswerForm(Query("text", false));
  EXPECT_EQ(reply.id(), 77u);
  EXPECT_EQ(reply.name(), "Form_1");
  const kovix::Form& f = reply.form();
  // "loose" is top-level, "label" one level down: breadth first finds "loose".
  ASSERT_GE(f.words_size(), 2);
  EXPECT_EQ(f.words(1), "loose");
  EXPECT_EQ(f.parent_name(), "scene");

  const kovix::Form by_name = s.AnswerForm(Query("label", false)).form();
  EXPECT_EQ(by_name.type(), "Text");
  EXPECT_EQ(by_name.parent_name(), "outer");
  EXPECT_EQ(std::vector<double>(by_name.values().begin(), by_name.values().end()),
            (std::vector<double>{2, 0, 0, 0}));  // the position, then the payload's numbers (none)
  EXPECT_EQ(std::vector<std::string>(by_name.words().begin(), by_name.words().end()),
            (std::vector<std::string>{"Text", "label", "hi"}));
}

TEST(SceneTest, FormSubformsCarryDataOnlyWhenAsked) {
  Scene s = Sample();
  // Outer's subforms are its two children, text 2 and panel 3. Without data they give type and
  // parent but no words and no subforms of their own.
  const kovix::Form shallow = s.AnswerForm(Query("outer", false)).form();
  ASSERT_EQ(shallow.subforms_size(), 2);
  EXPECT_EQ(shallow.subforms(1).type(), "Panel");
  EXPECT_EQ(shallow.subforms(1).parent_name(), "outer");
  EXPECT_EQ(shallow.subforms(1).words_size(), 0);
  EXPECT_EQ(shallow.subforms(1).subforms_size(), 0);

  const kovix::Form deep = s.AnswerForm(Query("outer", true)).form();
  ASSERT_EQ(deep.subforms_size(), 2);
  EXPECT_EQ(deep.subforms(1).words(1), "inner");
  ASSERT_EQ(deep.subforms(1).subforms_size(), 1);
  EXPECT_EQ(deep.subforms(1).subforms(0).words(1), "deep");
}

TEST(SceneTest, FormAboutTheRootAndAboutNothing) {
  Scene s = Sample();
  const kovix::Form root = s.AnswerForm(Query("", false)).form();
  EXPECT_EQ(root.type(), "scene");
  // The root reports 5, the number of objects, as its first value, and its top-level objects as
  // subforms.
  EXPECT_EQ(root.values(0), 5);
  EXPECT_EQ(root.subforms_size(), 2);  // "outer" and "loose"

  // A key that matches nothing still gets a form, echoing the key as type and holding no words.
  kovix::Kobj none = s.AnswerForm(Query("vertex", true));
  ASSERT_TRUE(none.has_form());
  EXPECT_EQ(none.form().type(), "vertex");
  EXPECT_EQ(none.form().words_size(), 0);
}

// A chain of `n` panels, each inside the previous one: ids 1..n, names "p1".."pn".
Scene Chain(int n) {
  Scene s;
  // The first panel gets -1 and so no panel_id; each later one lies inside its predecessor.
  for (int i = 1; i <= n; ++i) s.Apply(Obj(i, "Panel", "p" + std::to_string(i), i > 1 ? i - 1 : -1));
  return s;
}

// Counts how many levels of first subforms lie below f; a leaf gives 0.
int SubformDepth(const kovix::Form& f) {
  int depth = 0;
  for (const kovix::Form* at = &f; at->subforms_size() > 0; at = &at->subforms(0)) ++depth;
  return depth;
}

TEST(SceneTest, DeepChainIsAnsweredOrRefusedWithoutCrashing) {
  Scene s = Chain(20000);
  // Nested data down a chain deeper than the limit: an error, not a stack overflow.
  EXPECT_THROW(s.AnswerForm(Query("p1", true)), EngineError);
  // Without data only one level of subforms is built, so the deep chain is no problem.
  EXPECT_EQ(s.AnswerForm(Query("p1", false)).form().subforms_size(), 1);
  EXPECT_EQ(s.AnswerForm(Query("vertex", true)).form().words_size(), 0);  // walks the whole chain
  // A subtree exactly as deep as the limit is answered whole.
  std::string last_but = "p" + std::to_string(20000 - Scene::kMaxFormDepth);
  EXPECT_EQ(SubformDepth(s.AnswerForm(Query(last_but, true)).form()), Scene::kMaxFormDepth);
  std::string one_more = "p" + std::to_string(20000 - Scene::kMaxFormDepth - 1);
  EXPECT_THROW(s.AnswerForm(Query(one_more, true)), EngineError);

  // Removing p2 takes the 19999 panels p2 to p20000 along, leaving p1.
  EXPECT_EQ(s.Remove(2), 19999u);
  EXPECT_EQ(s.size(), 1u);
}

TEST(SceneTest, MembershipFollowsPanelChanges) {
  Scene s;
  s.Apply(Obj(10, "Text", "early", 1));  // its panel comes later: top level until then
  EXPECT_EQ(s.AnswerForm(Query("", false)).form().subforms_size(), 1);
  s.Apply(Obj(1, "Panel", "a"));
  s.Apply(Obj(2, "Panel", "b"));
  EXPECT_EQ(s.AnswerForm(Query("a", false)).form().subforms_size(), 1);

  s.Apply(Obj(10, "Text", "", 2));  // moved by a merge
  EXPECT_EQ(s.AnswerForm(Query("a", false)).form().subforms_size(), 0);
  EXPECT_EQ(s.AnswerForm(Query("b", false)).form().subforms_size(), 1);
  // After the move panel a holds nothing, so removing it removes one object and text 10 stays.
  EXPECT_EQ(s.Remove(1), 1u);
  EXPECT_NE(s.Find(10), nullptr);

  s.Apply(Obj(3, "Panel", "self", 3));  // placed in itself: top level, no child of its own
  EXPECT_EQ(s.AnswerForm(Query("self", true)).form().subforms_size(), 0);
  s.Apply(Obj(4, "Panel", "x", 5));  // a cycle, unreachable from the root
  s.Apply(Obj(5, "Panel", "y", 4));
  EXPECT_EQ(s.AnswerForm(Query("x", true)).form().words_size(), 0);
  // Removing x takes y along through the cycle, and removing b takes text 10. Each removes two,
  // leaving panel 3.
  EXPECT_EQ(s.Remove(4), 2u);
  EXPECT_EQ(s.Remove(2), 2u);
  EXPECT_EQ(s.size(), 1u);
}

TEST(SceneTest, LoadReadsOnlyRegularFilesWithinTheLimit) {
  std::string dir = TempDir();
  Sample().Save(dir + "/part.kvx");
  ASSERT_EQ(symlink((dir + "/part.kvx").c_str(), (dir + "/link.kvx").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::ofstream(dir + "/big.kvx") << std::string(kLimit + 1, '\0');

  Scene s;
  s.Apply(Obj(100, "Panel", "host"));
  // A fifo, a device, a directory and a file one byte over the limit are each refused, and none
  // adds to the scene.
  for (const std::string path : {dir + "/fifo", std::string("/dev/zero"), dir, dir + "/big.kvx"}) {
    EXPECT_THROW(s.LoadFile(path, std::nullopt, {}, kLimit), EngineError) << path;
  }
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.LoadFile(dir + "/link.kvx", std::nullopt, {}, kLimit).size(), 5u);  // a link to a file is fine
}

TEST(SceneTest, LoadRefusesAFileWithAnObjectItCouldNotRepresent) {
  kovix::Snapshot snap;
  *snap.add_kobj_pack() = Obj(1, "Text", "fine");
  kovix::Kobj bad = Obj(2, "Text", "bad");
  // Field 99 is unknown to Text, so object 2 cannot be represented and the whole file is refused.
  bad.mutable_text()->GetReflection()->MutableUnknownFields(bad.mutable_text())->AddVarint(99, 1);
  *snap.add_kobj_pack() = bad;
  std::string dir = TempDir();
  std::ofstream(dir + "/bad.kvx") << snap.SerializeAsString();
  Scene s;
  EXPECT_THROW(s.LoadFile(dir + "/bad.kvx", std::nullopt, {}, kLimit), EngineError);
  EXPECT_EQ(s.size(), 0u);  // not even the envelope before it
}

// Reads the whole file in binary; a missing file gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SceneTest, SaveNeverFollowsAPlantedLink) {
  std::string dir = TempDir();
  std::string victim = dir + "/victim";
  std::ofstream(victim) << "precious";
  std::string path = dir + "/scene.kvx";
  // A link named path.tmp- followed by this process's pid, the shape of Save's temporaries, points
  // at victim; Save must not write through it.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp-" + std::to_string(getpid())).c_str()), 0);
  Sample().Save(path);
  EXPECT_EQ(Slurp(victim), "precious");
  Scene loaded;
  EXPECT_EQ(loaded.LoadFile(path, std::nullopt, {}, kLimit).size(), 5u);
}

TEST(SceneTest, SaveRemovesStaleTemporariesOfGoneProcesses) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);  // its pid now names no process
  std::string dir = TempDir();
  std::string gone = std::to_string(child), alive = std::to_string(getppid());
  // Only temporaries of scene.kvx whose pid field names a gone process are removed, with or
  // without a suffix. A live pid (the test's parent), another base name or a non-numeric pid field
  // keeps the file.
  for (const std::string name : {"scene.kvx.tmp-" + gone + "-a1B2c3", "scene.kvx.tmp-" + gone,
                                 "scene.kvx.tmp-" + alive + "-a1B2c3", "other.kvx.tmp-" + gone + "-a1B2c3",
                                 "scene.kvx.tmp-x" + gone}) {
    std::ofstream(dir + "/" + name) << "partial";
  }
  Sample().Save(dir + "/scene.kvx");
  auto names = Listing(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.kvx.tmp-" + gone + "-a1B2c3", "scene.kvx",
                                             "scene.kvx.tmp-" + alive + "-a1B2c3", "scene.kvx.tmp-x" + gone}));
}

TEST(SceneTest, AppendIsAppliedButNotKept) {
  std::string dir = TempDir();
  kovix::Kobj chart = Obj(1, "OldChart", "c");
  chart.mutable_oldchart()->add_points(1);
  chart.mutable_oldchart()->mutable_append()->set_value(true);
  kovix::Kobj solid = Obj(2, "SolidChart", "s");
  solid.mutable_solidchart()->add_points_x(1);
  solid.mutable_solidchart()->set_append(true);
  Scene s;
  s.Apply(chart);
  s.Apply(solid);
  // The second apply appends, so the held points go from 1 to 2, and neither append flag stays in
  // what is held.
  s.Apply(chart);  // appends to what is held
  EXPECT_FALSE(s.Find(1)->oldchart().has_append());
  EXPECT_FALSE(s.Find(2)->solidchart().append());
  EXPECT_EQ(s.Find(1)->oldchart().points_size(), 2);

  s.Save(dir + "/c.kvx");
  Scene loaded;
  // Loading the same file three times merges into the same ids. With no append saved, each load
  // replaces, so the counts stay 2 and 1.
  for (int i = 0; i < 3; ++i) loaded.LoadFile(dir + "/c.kvx", std::nullopt, {}, kLimit);
  EXPECT_EQ(loaded.Find(1)->oldchart().points_size(), 2);
  EXPECT_EQ(loaded.Find(2)->solidchart().points_x_size(), 1);
}

}  // namespace
}  // namespace kovix_engine
