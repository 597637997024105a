#include "scene.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kovix_engine {
namespace {

using google::protobuf::util::MessageDifferencer;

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
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  return dir;
}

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

  Scene loaded;
  auto ids = loaded.LoadFile(path, std::nullopt, {});
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  auto a = s.Objects();
  auto b = loaded.Objects();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(MessageDifferencer::Equals(*a[i], *b[i])) << i;
}

TEST(SceneTest, FailedSaveLeavesNothing) {
  std::string dir = TempDir();
  EXPECT_THROW(Sample().Save(dir + "/missing/scene.kvx"), EngineError);
  EXPECT_TRUE(Listing(dir).empty());
}

TEST(SceneTest, LoadPlacesFileTopLevelIntoThePanelAndHonoursTags) {
  std::string dir = TempDir();
  Sample().Save(dir + "/part.kvx");

  Scene s;
  s.Apply(Obj(100, "Panel", "host"));
  s.LoadFile(dir + "/part.kvx", 100, {});
  EXPECT_EQ(s.Find(1)->panel_id().value(), 100u);
  EXPECT_EQ(s.Find(5)->panel_id().value(), 100u);
  EXPECT_EQ(s.Find(4)->panel_id().value(), 3u);  // placed inside the file: unchanged

  Scene tagged;
  auto ids = tagged.LoadFile(dir + "/part.kvx", std::nullopt, {"label", "4"});
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(tagged.size(), 2u);
}

TEST(SceneTest, LoadRefusesWhatIsNoSceneFile) {
  std::string dir = TempDir();
  std::ofstream(dir + "/bad.kvx") << "\xff\xff\xff not a scene";
  Scene s = Sample();
  EXPECT_THROW(s.LoadFile(dir + "/bad.kvx", std::nullopt, {}), EngineError);
  EXPECT_THROW(s.LoadFile(dir + "/absent.kvx", std::nullopt, {}), EngineError);
  EXPECT_EQ(s.size(), 5u);
}

kovix::Kobj Query(const std::string& type, bool children) {
  kovix::Kobj q = Obj(77, "Form", "Form_1");
  q.mutable_form()->set_type(type);
  q.mutable_form()->set_has_subform_data(children);
  return q;
}

TEST(SceneTest, FormFindsTheFirstNodeOfAKindBreadthFirst) {
  Scene s = Sample();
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
  EXPECT_EQ(root.values(0), 5);
  EXPECT_EQ(root.subforms_size(), 2);  // "outer" and "loose"

  kovix::Kobj none = s.AnswerForm(Query("vertex", true));
  ASSERT_TRUE(none.has_form());
  EXPECT_EQ(none.form().type(), "vertex");
  EXPECT_EQ(none.form().words_size(), 0);
}

}  // namespace
}  // namespace kovix_engine
