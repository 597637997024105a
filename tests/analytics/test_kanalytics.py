"""Anonymous user identity and usage reporting, with a recording service client in place of the real one."""

from __future__ import annotations

import json
import re

import pytest
import requests

from kovix.analytics import kanalytics
from kovix.analytics.kanalytics import Analytics

# numpy overflow warnings would mean the words are not wrapping as plain 64-bit arithmetic
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")

PROJECT_TOKEN = "0123456789abcdef0123456789abcdef"
DEV_TOKEN = "Dev0Token1"
DEV_VARIABLE = "ANALYTICS__DEV__TOKEN"


class RecordingClient:
    """Stands in for the service client; keeps every construction and call."""

    instances: list[RecordingClient] = []

    def __init__(self, token: str) -> None:
        self.token = token
        self.calls: list[tuple] = []
        RecordingClient.instances.append(self)

    def people_set(self, user_id, properties) -> None:
        self.calls.append(("people_set", user_id, dict(properties)))

    def track(self, user_id, event_name, properties) -> None:
        self.calls.append(("track", user_id, event_name, dict(properties)))


@pytest.fixture
def env(monkeypatch):
    """A release install on a machine with hardware address 0 and a configured project token."""
    RecordingClient.instances = []
    monkeypatch.setattr(kanalytics, "Mixpanel", RecordingClient)
    monkeypatch.setattr(kanalytics, "__version__", "1.2.3")
    monkeypatch.setattr(kanalytics, "getnode", lambda: 0)
    monkeypatch.setattr(kanalytics, "gethostname", lambda: "host-a")
    monkeypatch.setenv(kanalytics.PROJECT_TOKEN_VARIABLE, PROJECT_TOKEN)
    monkeypatch.setenv(kanalytics.DEV_TOKEN_SETTING, DEV_TOKEN)
    monkeypatch.delenv(DEV_VARIABLE, raising=False)
    return monkeypatch


MASK = (1 << 64) - 1
FALLBACK_ID = "00000000-0000-4000-8000-0000000004d2"


def ref_splitmix(state: int) -> tuple[int, int]:
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def ref_xoshiro(s: list[int]) -> tuple[list[int], int]:
    s0, s1, s2, s3 = s
    result = (s0 + s3) & MASK
    t = (s1 << 17) & MASK
    s2 ^= s0
    s3 ^= s1
    s1 ^= s2
    s0 ^= s3
    s2 ^= t
    s3 = ((s3 << 45) | (s3 >> 19)) & MASK
    return [s0, s1, s2, s3], result


def ref_user_id(node: int) -> str:
    state, s = node, []
    for _ in range(4):
        state, out = ref_splitmix(state)
        s.append(out)
    return str(ref_xoshiro(s)[1])


def words(values) -> list[int]:
    return [int(v) for v in values]


def test_worked_example_for_address_zero(env):
    a = Analytics()
    assert a.get_user() == "15757075719729598363"
    assert int(a.splitmix_seed) == 0x78DDE6E5FD29F054
    assert words(a.s) == [0x74D38EFBA8E829B7, 0x8A9C6B4B5AADED14, 0xD831B65330FC88E0, 0xBC8312DE64D85A7E]

    # the intermediate state, reseeding by hand
    a.splitmix_seed, a.s = kanalytics.np.uint64(0), [kanalytics.np.uint64(0)] * 4
    a.splitmix64_seed()
    assert words(a.s) == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC]
    assert int(a.random_next()) == 0xDAAC60E1ED6A4F9B


@pytest.mark.parametrize(
    "node, seeded",
    [
        (0, True),
        (1 << 40, False),  # 01:00:00:00:00:00, the multicast bit alone
        (0xFEFFFFFFFFFF, True),  # every bit but the multicast one
        (0xFFFFFFFFFFFF, False),
        (0x00163E5A01C2, True),
    ],
)
def test_user_id_from_hardware_address(env, node, seeded):
    env.setattr(kanalytics, "getnode", lambda: node)
    a = Analytics()
    if seeded:
        assert a.get_user() == ref_user_id(node)
        assert re.fullmatch(r"[1-9][0-9]{0,19}", a.get_user())
    else:
        assert a.get_user() == FALLBACK_ID
        assert not hasattr(a, "splitmix_seed")
        assert not hasattr(a, "s")
        with pytest.raises(AttributeError):
            a.random_next()
        with pytest.raises(AttributeError):
            a.splitmix64_next()
    # stable: a second object on the same machine carries the same id
    assert Analytics().get_user() == a.get_user()


def test_later_generator_steps_leave_the_id_alone(env):
    a = Analytics()
    state = words(a.s)
    user = a.get_user()
    for _ in range(3):
        state, expected = ref_xoshiro(state)
        assert int(a.random_next()) == expected
        assert words(a.s) == state
    a.splitmix64_next()
    assert a.get_user() == user


@pytest.mark.parametrize("x", [0, 1, 0x8000000000000000, 0x0123456789ABCDEF, MASK])
@pytest.mark.parametrize("count", [1, 19, 45, 63])
def test_rotl(env, x, count):
    word = kanalytics.np.uint64(x)
    rotated = Analytics(enable=False).rotl(word, kanalytics.np.uint8(count))
    assert int(rotated) == ((x << count) | (x >> (64 - count))) & MASK
    assert int(word) == x


def test_user_accessors(env):
    a = Analytics(enable=False)
    with pytest.raises(AttributeError):
        a.get_user()
    a.set_user(kanalytics.np.uint64(MASK))
    assert a.get_user() == "18446744073709551615"
    a.set_user("some-id")
    assert a.get_user() == "some-id"


# --- reporting ---

USER = "15757075719729598363"  # the id for hardware address 0


def test_release_install_reports_profile_once(env):
    a = Analytics()
    assert a.enabled and not a.is_dev()
    [client] = RecordingClient.instances
    assert client.token == PROJECT_TOKEN
    assert client.calls == [
        ("people_set", USER, {"$hostname": "host-a", "version": "1.2.3", "is_dev": False}),
    ]


@pytest.mark.parametrize("token", [None, ""])
def test_without_project_token_nothing_is_reported(env, token):
    if token is None:
        env.delenv(kanalytics.PROJECT_TOKEN_VARIABLE)
    else:
        env.setenv(kanalytics.PROJECT_TOKEN_VARIABLE, token)
    a = Analytics()
    a.track("started")
    a.people({"k": 1})
    assert a.mp is None
    assert RecordingClient.instances == []
    assert not hasattr(a, "m_user_id")


@pytest.mark.parametrize(
    "version, variable, dev_setting, enable, override, dev, reporting",
    [
        ("1.2.3", None, DEV_TOKEN, True, False, False, True),
        ("1.3.0.dev2", None, DEV_TOKEN, True, False, True, False),
        ("1.3.0.dev2", None, DEV_TOKEN, True, True, True, True),
        ("1.3.0.dev2", None, DEV_TOKEN, False, True, True, False),
        ("1.2.3-DEV", None, DEV_TOKEN, True, False, False, True),
        ("1.2.3", DEV_TOKEN, DEV_TOKEN, True, False, True, False),
        ("1.2.3", DEV_TOKEN, DEV_TOKEN, True, True, True, True),
        ("1.2.3", DEV_TOKEN.lower(), DEV_TOKEN, True, False, False, True),
        ("1.2.3", f" {DEV_TOKEN} ", DEV_TOKEN, True, False, False, True),
        ("1.2.3", "", DEV_TOKEN, True, False, False, True),
        ("1.2.3", "anything", None, True, False, False, True),  # no developer token configured
        ("1.2.3", "", "", True, False, False, True),
        ("1.2.3", None, DEV_TOKEN, False, False, False, False),
    ],
)
def test_developer_mode_and_reporting_switch(
    env, version, variable, dev_setting, enable, override, dev, reporting
):
    env.setattr(kanalytics, "__version__", version)
    for name, value in ((DEV_VARIABLE, variable), (kanalytics.DEV_TOKEN_SETTING, dev_setting)):
        if value is None:
            env.delenv(name, raising=False)
        else:
            env.setenv(name, value)
    a = Analytics(enable=enable, override=override)
    assert a.is_dev() is dev
    assert a.enabled is reporting
    if reporting:
        [client] = RecordingClient.instances
        assert client.calls[0][2]["is_dev"] is dev
    else:
        assert RecordingClient.instances == [] and a.mp is None
        a.enable()
        a.track("after-enable")  # still no client: silent
        assert RecordingClient.instances == []


def test_unreadable_version_counts_as_dev(env):
    class Broken:
        def __str__(self):
            raise RuntimeError("no version")

    env.setattr(kanalytics, "__version__", Broken())
    a = Analytics()
    assert a.version == "dev" and a.is_dev()
    assert RecordingClient.instances == []


def test_check_dev_recomputes_but_leaves_reporting(env):
    a = Analytics()
    env.setenv(DEV_VARIABLE, DEV_TOKEN)
    assert a.is_dev() is False  # cached
    a.check_dev()
    assert a.is_dev() is True and a.enabled


def test_client_construction_failure_is_swallowed(env):
    def failing(token):
        raise ValueError("bad token")

    env.setattr(kanalytics, "Mixpanel", failing)
    a = Analytics()
    assert a.mp is None and not hasattr(a, "m_user_id")
    a.track("x")
    a.people()


def test_disable_and_enable(env):
    a = Analytics()
    client = RecordingClient.instances[0]
    a.disable()
    a.track("off")
    a.people()
    a.enable()
    a.track("on", {"n": 1})
    assert client.calls[1:] == [("track", USER, "on", {"n": 1, "version": "1.2.3", "is_dev": False})]


def test_track_writes_into_callers_map(env):
    a = Analytics()
    props = {"version": "caller's", "n": 1}
    a.track("epoch", props)
    assert RecordingClient.instances[0].calls[-1] == (
        "track",
        USER,
        "epoch",
        {"version": "1.2.3", "n": 1, "is_dev": False},
    )
    assert props == {"version": "1.2.3", "n": 1, "is_dev": False}


def test_calls_without_a_map_do_not_share_one(env):
    seen = []

    class Mutating(RecordingClient):
        def people_set(self, user_id, properties):
            seen.append(dict(properties))
            properties["leaked"] = "people"

        def track(self, user_id, event_name, properties):
            seen.append(dict(properties))
            properties["leaked"] = event_name

    env.setattr(kanalytics, "Mixpanel", Mutating)
    a = Analytics()
    a.track("first")
    a.track("second")
    a.people()
    profile = {"$hostname": "host-a", "version": "1.2.3", "is_dev": False}
    event = {"version": "1.2.3", "is_dev": False}
    assert seen == [profile, event, event, profile]


class Raising(RecordingClient):
    def people_set(self, user_id, properties):
        raise ConnectionError("offline")

    def track(self, user_id, event_name, properties):
        raise ConnectionError("offline")


def test_raising_client_never_reaches_the_caller(env):
    env.setattr(kanalytics, "Mixpanel", Raising)
    a = Analytics()  # profile report fails inside the constructor
    props = {"n": 1}
    assert a.track("x", props) is None
    assert props == {"n": 1, "version": "1.2.3", "is_dev": False}


def test_failing_host_name_is_swallowed(env):
    def no_host():
        raise OSError("no host name")

    env.setattr(kanalytics, "gethostname", no_host)
    a = Analytics()
    props = {}
    a.people(props)
    assert props == {}
    assert RecordingClient.instances[0].calls == []


def test_interrupt_is_not_swallowed(env):
    class Interrupted(RecordingClient):
        def track(self, user_id, event_name, properties):
            raise KeyboardInterrupt

    env.setattr(kanalytics, "Mixpanel", Interrupted)
    a = Analytics()
    with pytest.raises(KeyboardInterrupt):
        a.track("x")


def test_identity_failure_reaches_the_caller(env):
    def no_node():
        raise OSError("no interfaces")

    env.setattr(kanalytics, "getnode", no_node)
    with pytest.raises(OSError, match="no interfaces"):
        Analytics()


class FakeResponse:
    def json(self):
        return {"status": 1, "error": None}


def test_real_client_over_a_patched_session(env):
    """The package client: payloads reach the service's endpoints, and a dead network stays silent."""
    from kovix.analytics.mixpanel import Mixpanel

    posts = []

    def post(session, url, **kwargs):
        posts.append((url, kwargs))
        return FakeResponse()

    env.setattr(kanalytics, "Mixpanel", Mixpanel)
    env.setattr(requests.Session, "post", post)
    a = Analytics()
    a.track("fit", {"epochs": 3})
    (people_url, people), (events_url, events) = posts
    assert people_url.endswith("/engage") and events_url.endswith("/track")
    profile = json.loads(people["data"]["data"])
    assert profile["$distinct_id"] == USER
    assert profile["$set"] == {"$hostname": "host-a", "version": "1.2.3", "is_dev": False}
    event = json.loads(events["data"]["data"])
    assert event["event"] == "fit" and event["properties"]["distinct_id"] == USER
    assert event["properties"]["epochs"] == 3 and event["properties"]["version"] == "1.2.3"
    assert all(kwargs["timeout"] for _, kwargs in posts)  # a dead service cannot hold the script

    def unreachable(session, url, **kwargs):
        raise requests.exceptions.ConnectionError("unreachable")

    env.setattr(requests.Session, "post", unreachable)
    a.track("fit")
    Analytics()
