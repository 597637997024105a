/*
 * Checks MergeInto, which folds an incoming Kobj into a stored one, through the Merged helper.
 * Each test builds a stored object and an update, merges them, and reads the result to see which
 * fields the update carried. Set scalars and wrappers are carried, even a wrapper at zero. Value
 * messages are replaced whole, oneofs switch, nested messages merge field by field and maps merge
 * per key. Repeated fields are replaced only when non-empty, or extended when an append flag is
 * set, and chart payloads carry default scalars by presence alone.
 */
#include "merge.h"

#include <gtest/gtest.h>

#include "kovix/proto/kobj.pb.h"

namespace kovix_engine {
namespace {

// Both objects are taken by value, so the caller's copies stay untouched. MergeInto takes the
// source first and the destination second, so the returned stored object carries the update.
kovix::Kobj Merged(kovix::Kobj stored, kovix::Kobj incoming) {
  MergeInto(&incoming, &stored);
  return stored;
}

TEST(MergeTest, CarriedFieldsReplaceAndTheRestStays) {
  kovix::Kobj stored;
  stored.set_type("Text");
  stored.set_name("t");
  stored.mutable_text()->set_str_text("hello");
  stored.mutable_text()->mutable_font()->set_value("mono");
  stored.mutable_text()->mutable_color()->set_x(1);

  kovix::Kobj update;
  update.mutable_text()->mutable_font_size()->set_value(0);  // a wrapper set to 0 is carried
  update.mutable_text()->mutable_color()->set_y(1);         // value types are replaced whole

  kovix::Kobj out = Merged(stored, update);
  EXPECT_EQ(out.type(), "Text");
  EXPECT_EQ(out.name(), "t");
  EXPECT_EQ(out.text().str_text(), "hello");
  EXPECT_EQ(out.text().font().value(), "mono");
  ASSERT_TRUE(out.text().has_font_size());
  EXPECT_EQ(out.text().font_size().value(), 0);
  // Color was replaced whole: the stored x of 1 is lost because the update's color set only y.
  EXPECT_EQ(out.text().color().x(), 0);
  EXPECT_EQ(out.text().color().y(), 1);
}

TEST(MergeTest, OneofMembersSwitch) {
  kovix::Kobj stored;
  stored.mutable_text()->set_str_text("hello");
  kovix::Kobj update;
  update.mutable_text()->set_num_text(2.5f);
  kovix::Kobj out = Merged(stored, update);
  // Setting num_text in the update clears str_text, since a oneof holds one member.
  EXPECT_EQ(out.text().text_types_case(), kovix::Text::kNumText);
  EXPECT_EQ(out.text().num_text(), 2.5f);

  // A payload of another kind replaces the old one.
  kovix::Kobj other;
  other.mutable_panel()->set_name("p");
  out = Merged(out, other);
  EXPECT_EQ(out.data_case(), kovix::Kobj::kPanel);
  EXPECT_EQ(out.panel().name(), "p");
}

TEST(MergeTest, NestedMessagesMergeFieldByField) {
  kovix::Kobj stored;
  stored.mutable_panel()->mutable_camera()->mutable_position()->set_z(12);
  stored.mutable_panel()->mutable_bg_gradient()->mutable_top_left()->set_x(1);
  kovix::Kobj update;
  update.mutable_panel()->mutable_camera()->mutable_aim()->set_x(3);
  update.mutable_panel()->mutable_bg_gradient()->mutable_bottom_right()->set_z(1);
  kovix::Kobj out = Merged(stored, update);
  // Position survives although the update carried a camera: the camera merges field by field
  // instead of being replaced like color.
  EXPECT_EQ(out.panel().camera().position().z(), 12);
  EXPECT_EQ(out.panel().camera().aim().x(), 3);
  EXPECT_EQ(out.panel().bg_gradient().top_left().x(), 1);
  EXPECT_EQ(out.panel().bg_gradient().bottom_right().z(), 1);
}

TEST(MergeTest, MapsMergePerKeyAndRepeatedFieldsReplaceWhenCarried) {
  kovix::Kobj stored;
  (*stored.mutable_transformation())["position"].set_x(1);
  (*stored.mutable_transformation())["scale"].set_x(2);
  stored.add_filepath("a.csv");
  stored.mutable_text()->add_gradient()->set_x(1);
  stored.mutable_text()->add_gradient()->set_x(2);

  kovix::Kobj update;
  (*update.mutable_transformation())["position"].set_y(5);
  (*update.mutable_transformation())["rotation"].set_z(9);
  update.mutable_text();  // an empty payload carries nothing

  kovix::Kobj out = Merged(stored, update);
  // Three keys: position and scale from stored, rotation from the update. Position's entry is
  // replaced whole, so its x of 1 becomes 0.
  ASSERT_EQ(out.transformation().size(), 3u);
  EXPECT_EQ(out.transformation().at("position").x(), 0);
  EXPECT_EQ(out.transformation().at("position").y(), 5);
  EXPECT_EQ(out.transformation().at("scale").x(), 2);
  EXPECT_EQ(out.transformation().at("rotation").z(), 9);
  // Empty repeated fields in the update leave stored ones alone: filepath keeps a.csv and gradient
  // keeps both points.
  EXPECT_EQ(out.filepath_size(), 1);
  EXPECT_EQ(out.text().gradient_size(), 2);

  kovix::Kobj paths;
  paths.add_filepath("b.csv");
  paths.mutable_text()->add_gradient()->set_x(7);
  out = Merged(out, paths);
  // Non-empty repeated fields replace rather than extend, so one path and one gradient point
  // remain.
  ASSERT_EQ(out.filepath_size(), 1);
  EXPECT_EQ(out.filepath(0), "b.csv");
  ASSERT_EQ(out.text().gradient_size(), 1);
  EXPECT_EQ(out.text().gradient(0).x(), 7);
}

TEST(MergeTest, PanelIdMovesTheObject) {
  kovix::Kobj stored;
  stored.mutable_panel_id()->set_value(1);
  kovix::Kobj keep;
  // With no panel_id in the update the stored value 1 is kept, while a wrapper set to 0 is carried
  // and moves the object.
  EXPECT_EQ(Merged(stored, keep).panel_id().value(), 1u);
  kovix::Kobj move;
  move.mutable_panel_id()->set_value(0);
  kovix::Kobj out = Merged(stored, move);
  ASSERT_TRUE(out.has_panel_id());
  EXPECT_EQ(out.panel_id().value(), 0u);
}

TEST(MergeTest, ChartPayloadsCarryTheirSettingsWhole) {
  kovix::Kobj stored;
  stored.mutable_oldchart()->set_bar_graph(true);
  stored.mutable_oldchart()->set_domain(5);
  stored.mutable_oldchart()->add_points(1);
  kovix::Kobj update;
  update.mutable_oldchart();  // present, every setting back to its default, no points
  kovix::Kobj out = Merged(stored, update);
  // A present oldchart carries bar_graph and domain at their defaults, yet its empty points list
  // still leaves the stored point.
  EXPECT_FALSE(out.oldchart().bar_graph());
  EXPECT_EQ(out.oldchart().domain(), 0);
  EXPECT_EQ(out.oldchart().points_size(), 1);

  // Elsewhere a default scalar is not carried: a panel keeps its name.
  kovix::Kobj panel;
  panel.mutable_panel()->set_name("board");
  kovix::Kobj empty;
  empty.mutable_panel();
  EXPECT_EQ(Merged(panel, empty).panel().name(), "board");
}

TEST(MergeTest, AppendExtendsRepeatedScalars) {
  kovix::Kobj stored;
  stored.mutable_solidchart()->add_points_x(1);
  stored.mutable_solidchart()->add_points_y(2);
  kovix::Kobj more;
  more.mutable_solidchart()->add_points_x(4);
  more.mutable_solidchart()->add_points_y(5);
  more.mutable_solidchart()->set_append(true);
  kovix::Kobj out = Merged(stored, more);
  // With append set, points_x goes from {1} to {1, 4} and points_y likewise to two entries, and
  // the flag itself is not left in the result.
  EXPECT_EQ(std::vector<float>(out.solidchart().points_x().begin(), out.solidchart().points_x().end()),
            (std::vector<float>{1, 4}));
  EXPECT_EQ(out.solidchart().points_y_size(), 2);
  EXPECT_FALSE(out.solidchart().append());

  kovix::Kobj old;
  old.mutable_oldchart()->add_points(1);
  kovix::Kobj next;
  next.mutable_oldchart()->add_points(2);
  next.mutable_oldchart()->mutable_append()->set_value(true);
  out = Merged(old, next);
  EXPECT_EQ(out.oldchart().points_size(), 2);
  EXPECT_FALSE(out.oldchart().has_append());
  // Reuses next with the wrapper now false, so the two held points are replaced by next's single
  // one.
  next.mutable_oldchart()->mutable_append()->set_value(false);  // append false: replace
  out = Merged(out, next);
  EXPECT_EQ(out.oldchart().points_size(), 1);
}

}  // namespace
}  // namespace kovix_engine
