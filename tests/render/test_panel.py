from collections import namedtuple

import pytest
from google.protobuf.json_format import MessageToDict

from kovix.context import Context
from kovix.render.panel import Panel

Rgb = namedtuple("Rgb", "r g b")


def payload(recorder):
    assert recorder.last.WhichOneof("data") == "panel"
    return MessageToDict(recorder.last.panel, preserving_proto_field_name=True)


@pytest.fixture
def panel(recorder):
    """A panel whose constructor fields already went out, so the next send shows only new settings."""
    made = Panel(recorder, "main", 0.5, 0.5, 0.25, 0.25, "2d", 0)
    made.update()
    return made


def test_constructor_lays_out_the_first_send(recorder):
    made = Panel(recorder, "main", 0.5, 0.75, 0.25, 0.125, "3d", 2, is_dynamic=False, light=0.5)
    assert recorder.sent == []
    made.update()
    assert payload(recorder) == {
        "name": "main",
        "width": 0.5,
        "height": 0.75,
        "screen_x": 0.25,
        "screen_y": 0.125,
        "navigation": "3d",
        "depth_priority": 2.0,
        "dynamic": False,
        "border_thickness": 1.0,
        "light_intensity": 0.5,
        "camera": {"position": {"z": 10.0}},
    }
    assert recorder.last.type == "Panel"
    assert made.get_name() == "main"
    assert recorder.last.name.startswith("Panel_") and recorder.last.name == made.proto.name


def test_constructor_without_border_or_navigation_leaves_them_out(recorder):
    Panel(recorder, "p", 1, 1, 0, 0, None, 0, has_border=False).update()
    sent = payload(recorder)
    assert "border_thickness" not in sent and "navigation" not in sent


def test_derived_class_still_sends_panel(recorder):
    class Sidebar(Panel):
        pass

    made = Sidebar(recorder, "side", 1, 1, 0, 0, "", 0)
    made.update()
    assert recorder.last.type == "Panel"
    assert recorder.last.name.startswith("Sidebar_")
    assert payload(recorder)["navigation"] == ""


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda p: p.set_panel_name("other"), {"name": "other"}),
        (lambda p: p.set_width(-0.5), {"width": 0.0}),
        (lambda p: p.set_width(3.0), {"width": 3.0}),
        (lambda p: p.set_height(-1), {"height": 0.0}),
        (lambda p: p.set_screen_X(-0.25), {"screen_x": -0.25}),
        (lambda p: p.set_screen_X(), {"screen_x": 0.0}),
        (lambda p: p.set_screen_Y(1.5), {"screen_y": 1.5}),
        (lambda p: p.set_navigation_mode("anything"), {"navigation": "anything"}),
        (lambda p: p.set_navigation_mode(""), {"navigation": ""}),
        (lambda p: p.set_navigation_mode(), {}),
        (lambda p: p.set_depth_order(), {"depth_priority": 0.0}),
        (lambda p: p.set_depth_order(3), {"depth_priority": 3.0}),
        (lambda p: p.dynamic(False), {"dynamic": False}),
        (lambda p: p.movable(), {"movable": False}),
        (lambda p: p.maximizable(True), {"maximizable": True}),
        (
            lambda p: p.set_background_color((0.25, 0.5, 0.75, 9)),
            {"bg_color": {"x": 0.25, "y": 0.5, "z": 0.75}},
        ),
        (lambda p: p.set_background_color(), {}),
        (lambda p: p.set_background_gradient(top_left=(1, 0, 0)), {"bg_gradient": {"top_left": {"x": 1.0}}}),
        (
            lambda p: p.set_background_gradient((1, 0, 0), None, (0, 0, 1), (0, 1, 0)),
            {"bg_gradient": {"top_left": {"x": 1.0}, "bottom_left": {"z": 1.0}, "bottom_right": {"y": 1.0}}},
        ),
        (lambda p: p.set_background_gradient(), {}),
        (lambda p: p.set_background_image("rel/bg.png"), {"bg_image": "rel/bg.png"}),
        (lambda p: p.set_background_image(), {}),
        (lambda p: p.set_background_alpha(1.7), {"bg_alpha": 1.0}),
        (lambda p: p.set_background_alpha(-2), {"bg_alpha": 0.0}),
        (lambda p: p.set_background_alpha(0.25), {"bg_alpha": 0.25}),
        (lambda p: p.remove_background(), {"bg_removed": True}),
        (lambda p: p.border(), {"border_thickness": 1.0}),
        (lambda p: p.border(0), {"border_thickness": 0.0}),
        (lambda p: p.border(-2), {"border_thickness": -2.0}),
        (lambda p: p.border(None), {}),
        (
            lambda p: p.set_border_color([0.25, 0.5, 0.75, 1]),
            {"border_color": {"x": 0.25, "y": 0.5, "z": 0.75}},
        ),
        (lambda p: p.set_border_color(), {}),
        (lambda p: p.set_border_alpha(-1), {"border_alpha": 0.0}),
        (lambda p: p.set_border_alpha(0.25), {"border_alpha": 0.25}),
        (lambda p: p.set_border_alpha(4), {"border_alpha": 1.0}),
        (
            lambda p: p.set_camera(position=(0, 0.75, 8), aim=(0, 0.75, 0)),
            {"camera": {"position": {"y": 0.75, "z": 8.0}, "aim": {"y": 0.75}}},
        ),
        (lambda p: p.set_camera((1, 2, 3)), {"camera": {"position": {"x": 1.0, "y": 2.0, "z": 3.0}}}),
        (lambda p: p.set_camera(aim=(0, 0, 0)), {"camera": {"aim": {}}}),
        (lambda p: p.set_camera(), {}),
        (lambda p: p.content_brightness(0.5), {"light_intensity": 0.5}),
    ],
)
def test_setter_writes_its_field(recorder, panel, call, sent):
    assert call(panel) is panel
    panel.update()
    assert payload(recorder) == sent


@pytest.mark.parametrize(
    "call, attribute, value",
    [
        (lambda p: p.set_width(-0.5), "width", -0.5),
        (lambda p: p.set_screen_Y(2), "screen_Y", 2),
        (lambda p: p.set_navigation_mode("static"), "navigation_mode", "static"),
        (lambda p: p.set_depth_order(4), "depth_priority", 4),
        (lambda p: p.set_background_color((0, 1, 0)), "bg_color", (0, 1, 0)),
        (lambda p: p.set_background_image("a.jpg"), "bg_image", "a.jpg"),
        (lambda p: p.set_background_alpha(7), "bg_alpha", 1.0),
        (lambda p: p.border(3), "border_thickness", 3),
        (lambda p: p.set_border_color([1, 1, 1]), "border_color", [1, 1, 1]),
        (lambda p: p.set_border_alpha(-3), "border_alpha", 0.0),
    ],
)
def test_setters_keep_their_attribute_across_sends(panel, call, attribute, value):
    call(panel).update()
    assert getattr(panel, attribute) == value


def test_background_is_one_choice_and_alpha_travels_beside_it(recorder, panel):
    panel.remove_background().set_background_color((0.25, 0.25, 0.5)).set_background_alpha(0.5).update()
    assert payload(recorder) == {"bg_color": {"x": 0.25, "y": 0.25, "z": 0.5}, "bg_alpha": 0.5}
    panel.set_background_image("bg.png").remove_background().update()
    assert payload(recorder) == {"bg_removed": True}


def test_every_send_empties_the_payload_but_keeps_it_selected(recorder, panel):
    panel.set_border_color((1, 0, 0)).set_camera((1, 1, 1)).remove_background().update()
    panel.update()
    assert payload(recorder) == {}
    assert panel.border_color == (1, 0, 0)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda p: p.set_background_color([1, 0, 0]),
            "Argument 'rgb' has incorrect type (expected tuple, got list)",
        ),
        (
            lambda p: p.set_background_color(Rgb(1, 0, 0)),
            "Argument 'rgb' has incorrect type (expected tuple, got Rgb)",
        ),
        (
            lambda p: p.set_navigation_mode(b"2d"),
            "Argument 'mode' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda p: p.set_background_image(type("Path", (str,), {})("a.png")),
            "Argument 'image_path' has incorrect type (expected str, got Path)",
        ),
        (
            lambda p: p.set_background_gradient((1, 0, 0), bottom_right=[0, 0, 1]),
            "Argument 'bottom_right' has incorrect type (expected tuple, got list)",
        ),
        (
            lambda p: p.set_camera(position=(1, 2, 3), aim=[0, 0, 0]),
            "Argument 'aim' has incorrect type (expected tuple, got list)",
        ),
        (
            lambda p: p.set_camera(position=0),
            "Argument 'position' has incorrect type (expected tuple, got int)",
        ),
        (
            lambda p: p.set_background_alpha("0.5"),
            "Argument 'alpha' has incorrect type (expected float, got str)",
        ),
        (
            lambda p: p.set_background_alpha(None),
            "Argument 'alpha' has incorrect type (expected float, got NoneType)",
        ),
    ],
)
def test_strict_arguments_are_refused_before_anything_changes(recorder, panel, call, message):
    before = dict(vars(panel))
    with pytest.raises(TypeError) as err:
        call(panel)
    assert str(err.value) == message
    assert vars(panel) == before
    panel.update()
    assert payload(recorder) == {}


@pytest.mark.parametrize("argument", ["width", "height", "screen_x", "screen_y"])
def test_a_size_or_place_that_is_not_a_number_is_refused_by_name(recorder, argument):
    sizes = {"width": 0.5, "height": 0.5, "screen_x": 0.0, "screen_y": 0.0, argument: "wide"}
    with pytest.raises(
        TypeError, match=rf"Argument '{argument}' has incorrect type \(expected float, got str\)"
    ):
        Panel(recorder, "p", navigation=None, depth_priority=0, **sizes)
    assert recorder.sent == []


def test_uncomparable_sizes_and_opacity(panel):
    with pytest.raises(TypeError):
        panel.set_width("wide")
    assert panel.width == 0.5  # refused before anything changes
    with pytest.raises(TypeError):
        panel.set_border_alpha("opaque")
    assert not hasattr(panel, "border_alpha")
    assert not panel.proto.panel.HasField("width") and not panel.proto.panel.HasField("border_alpha")


def test_short_colour_keeps_the_components_written_before_it(recorder, panel):
    with pytest.raises(IndexError):
        panel.set_background_color((0.5,))
    assert panel.bg_color == (0.5,)
    panel.update()
    assert payload(recorder) == {"bg_color": {"x": 0.5}}


def test_auto_update_sends_once_per_setter(recorder, panel):
    panel.auto_update()
    assert len(recorder.sent) == 2
    assert panel.set_width(0.5) is panel
    assert len(recorder.sent) == 3 and payload(recorder) == {"width": 0.5}
    panel.set_camera()
    assert len(recorder.sent) == 4 and payload(recorder) == {}


def test_nested_panels_name_their_parent(recorder):
    parent = Panel(recorder, "parent", 1, 1, 0, 0, "", 0)
    child = Panel(recorder, "child", 0.5, 0.5, 0, 0, "", 0)
    assert parent.add_kobj(child) is parent
    child.update()
    assert recorder.last.panel_id.value == parent.proto.id
    child.update()
    assert not recorder.last.HasField("panel_id")


@pytest.fixture
def context(recorder):
    made = object.__new__(Context)
    made.socket = recorder
    made.objects = {}
    return made


@pytest.mark.parametrize(
    "args, kwargs, sent",
    [
        # the dashboards' calls: name first, geometry by keyword, the rest left to the factory
        (
            ("super_panel",),
            {"width": 0.33, "height": 1.0, "screen_x": 0.0, "screen_y": 0, "has_border": False},
            {"width": pytest.approx(0.33), "height": 1.0, "screen_x": 0.0, "screen_y": 0.0},
        ),
        (
            ("bar",),
            {"width": 1.0, "height": 0.25, "screen_x": 0.0, "screen_y": 0.75, "navigation": ""},
            {
                "width": 1.0,
                "height": 0.25,
                "screen_x": 0.0,
                "screen_y": 0.75,
                "navigation": "",
                "border_thickness": 1.0,
            },
        ),
        (
            ("grid", 0.5, 0.25, 0.125, 0.5),
            {"navigation": "2d"},
            {
                "width": 0.5,
                "height": 0.25,
                "screen_x": 0.125,
                "screen_y": 0.5,
                "navigation": "2d",
                "border_thickness": 1.0,
            },
        ),
        (
            ("plain",),
            {},
            {"width": 1.0, "height": 1.0, "screen_x": 0.0, "screen_y": 0.0, "border_thickness": 1.0},
        ),
    ],
)
def test_context_factory_builds_an_unsent_panel(recorder, context, args, kwargs, sent):
    made = context.panel(*args, **kwargs)
    assert isinstance(made, Panel) and made.socket is recorder
    assert recorder.sent == []
    assert context.objects[made.proto.name] is made
    made.update()
    common = {
        "name": args[0],
        "depth_priority": 0.0,
        "dynamic": True,
        "light_intensity": 1.0,
        "camera": {"position": {"z": 10.0}},
    }
    assert payload(recorder) == {**common, **sent}


def test_context_factory_registers_panels_of_the_same_title_apart(context):
    first, second = context.panel("io_panel"), context.panel("io_panel")
    assert first is not second
    assert list(context.objects.values()) == [first, second]


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.set_depth_order("front"),
        lambda p: p.set_panel_name(5),
        lambda p: p.set_background_color(("red", 0, 0)),
        lambda p: p.content_brightness(None),
        lambda p: p.dynamic("yes"),
    ],
)
def test_values_the_message_refuses_leave_no_field_behind(recorder, panel, call):
    # a refused value must not leave an empty wrapper or vector, which the engine would read as 0
    with pytest.raises(TypeError):
        call(panel)
    panel.update()
    assert payload(recorder) == {}
