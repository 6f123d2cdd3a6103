"""Runtime configuration: configure / get_config / reset_config, the worker
count setter and the handle-pool functions (which do not touch the record)."""
import pytest

import _corvane

DEFAULTS = [
    ("handle_pool_max_per_key", 64),
    ("handle_pool_max_total", 2048),
    ("io_worker_count", 0),
    ("buffer_pool_max", 512),
    ("buffer_size", 65536),
    ("close_timeout_ms", 4000),
    ("iocp_batch_size", 64),
    ("io_uring_queue_depth", 256),
    ("io_uring_sqpoll", False),
    ("adaptive_batch", True),
    ("adaptive_target_latency_us", 1000),
]

# Every field away from its default, and still a valid record.
TUNED = {
    "handle_pool_max_per_key": 32,
    "handle_pool_max_total": 1024,
    "io_worker_count": 3,
    "buffer_pool_max": 100,
    "buffer_size": 4096,
    "close_timeout_ms": 1500,
    "iocp_batch_size": 16,
    "io_uring_queue_depth": 128,
    "io_uring_sqpoll": True,
    "adaptive_batch": False,
    "adaptive_target_latency_us": 500,
}

U64_MAX = 2**64 - 1
U32_MAX = 2**32 - 1

IO_WORKERS_MSG = "io_worker_count must be 0-128"
CONVERT_MSG = "configure: cannot convert the value of '{}'"
BATCH_MSG = "iocp_batch_size must be 1-256"
LATENCY_MSG = "adaptive_target_latency_us must be 1-10000"
INVALID_MSG = "Invalid configuration"
WORKER_COUNT_MSG = "worker count must be 0 (auto) or 1-128"


class Index:
    """Not an int, but usable as one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenIndex:
    def __index__(self):
        raise ZeroDivisionError("index failed")


class IntSub(int):
    pass


class DictSub(dict):
    pass


def config_with(**changes):
    cfg = dict(DEFAULTS)
    cfg.update(changes)
    return cfg


@pytest.fixture
def tuned():
    """A non-default configuration in place, so "unchanged" means something."""
    _corvane.configure(dict(TUNED))
    assert _corvane.get_config() == TUNED
    return TUNED


# --- get_config / reset_config ------------------------------------------------

def test_defaults_exact_values_types_and_key_order():
    cfg = _corvane.get_config()
    assert type(cfg) is dict
    assert list(cfg.items()) == DEFAULTS
    for key, value in DEFAULTS:
        assert type(cfg[key]) is type(value), key


def test_get_config_returns_a_fresh_dict_each_call():
    first = _corvane.get_config()
    first["buffer_size"] = 1
    first["extra"] = "x"
    second = _corvane.get_config()
    assert second is not first
    assert list(second.items()) == DEFAULTS


def test_reset_restores_every_default(tuned):
    assert _corvane.reset_config() is None
    assert list(_corvane.get_config().items()) == DEFAULTS
    _corvane.reset_config()
    assert list(_corvane.get_config().items()) == DEFAULTS


def test_key_order_is_kept_after_configure(tuned):
    # The record is reported in its own order, not the order of the input dict.
    _corvane.configure(dict(reversed(list(TUNED.items()))))
    assert list(_corvane.get_config()) == [k for k, _ in DEFAULTS]


# --- configure: accepted values -----------------------------------------------

@pytest.mark.parametrize("key, value, stored", [
    ("io_worker_count", 0, 0),
    ("io_worker_count", 128, 128),
    ("io_worker_count", True, 1),
    ("io_worker_count", IntSub(7), 7),
    ("buffer_size", Index(7), 7),
    ("buffer_size", 1, 1),
    ("buffer_size", U64_MAX, U64_MAX),
    ("buffer_pool_max", 1, 1),
    ("buffer_pool_max", U64_MAX, U64_MAX),
    ("close_timeout_ms", 1, 1),
    ("close_timeout_ms", 30000, 30000),
    ("io_uring_queue_depth", 1, 1),
    ("io_uring_queue_depth", 4096, 4096),
    ("iocp_batch_size", 1, 1),
    ("iocp_batch_size", 256, 256),
    ("iocp_batch_size", Index(100), 100),
    ("adaptive_target_latency_us", 1, 1),
    ("adaptive_target_latency_us", 10000, 10000),
    ("io_uring_sqpoll", True, True),
    ("adaptive_batch", False, False),
    ("handle_pool_max_per_key", 2048, 2048),   # equal to the default total
    ("handle_pool_max_total", 64, 64),         # equal to the default per-key
    ("handle_pool_max_total", U64_MAX, U64_MAX),
])
def test_configure_stores_single_key(key, value, stored):
    assert _corvane.configure({key: value}) is None
    cfg = _corvane.get_config()
    assert cfg == config_with(**{key: stored})
    assert type(cfg[key]) is type(stored)


def test_configure_sets_all_fields_at_once():
    _corvane.configure(dict(TUNED))
    assert list(_corvane.get_config().items()) == list(TUNED.items())


def test_absent_keys_keep_current_values_not_defaults(tuned):
    _corvane.configure({"buffer_size": 1024})
    _corvane.configure({"close_timeout_ms": 10})
    assert _corvane.get_config() == dict(tuned, buffer_size=1024, close_timeout_ms=10)


@pytest.mark.parametrize("options", [{}, {"enable_debug_log": True}, {"no_such_key": object()}])
def test_configure_without_known_keys_changes_nothing(tuned, options):
    _corvane.configure(options)
    assert _corvane.get_config() == tuned


def test_unknown_key_ignored_beside_known_one():
    _corvane.configure({"enable_debug_log": True, "buffer_size": 1024})
    cfg = _corvane.get_config()
    assert cfg == config_with(buffer_size=1024)
    assert "enable_debug_log" not in cfg


def test_dict_subclass_and_keyword_argument_accepted():
    _corvane.configure(DictSub(buffer_size=9))
    _corvane.configure(options={"close_timeout_ms": 77})
    assert _corvane.get_config() == config_with(buffer_size=9, close_timeout_ms=77)


# --- handle-pool pair: total must be >= per-key, across calls -------------------

@pytest.mark.parametrize("steps, final", [
    # per-key 4096 alone exceeds the stored total 2048 ...
    ([({"handle_pool_max_per_key": 4096}, INVALID_MSG)], config_with()),
    # ... but is fine when the total is raised in the same call
    ([({"handle_pool_max_per_key": 4096, "handle_pool_max_total": 4096}, None)],
     config_with(handle_pool_max_per_key=4096, handle_pool_max_total=4096)),
    # ... or in an earlier call
    ([({"handle_pool_max_total": 4096}, None), ({"handle_pool_max_per_key": 4096}, None)],
     config_with(handle_pool_max_per_key=4096, handle_pool_max_total=4096)),
    # the total may not drop below the stored per-key value
    ([({"handle_pool_max_total": 63}, INVALID_MSG)], config_with()),
    ([({"handle_pool_max_per_key": 8}, None), ({"handle_pool_max_total": 8}, None)],
     config_with(handle_pool_max_per_key=8, handle_pool_max_total=8)),
])
def test_handle_pool_pair_checked_against_stored_values(steps, final):
    for options, error in steps:
        if error is None:
            _corvane.configure(options)
        else:
            with pytest.raises(ValueError) as exc:
                _corvane.configure(options)
            assert str(exc.value) == error
    assert _corvane.get_config() == final


# --- configure: rejected values -----------------------------------------------

@pytest.mark.parametrize("options, exc_type, message", [
    # values that do not convert to the field's type
    ({"buffer_size": -1}, RuntimeError, CONVERT_MSG.format("buffer_size")),
    ({"buffer_size": 2**64}, RuntimeError, CONVERT_MSG.format("buffer_size")),
    ({"buffer_pool_max": 1.0}, RuntimeError, CONVERT_MSG.format("buffer_pool_max")),
    ({"buffer_pool_max": None}, RuntimeError, CONVERT_MSG.format("buffer_pool_max")),
    ({"io_uring_queue_depth": "256"}, RuntimeError, CONVERT_MSG.format("io_uring_queue_depth")),
    ({"handle_pool_max_total": b"\x01"}, RuntimeError, CONVERT_MSG.format("handle_pool_max_total")),
    ({"adaptive_target_latency_us": -5}, RuntimeError, CONVERT_MSG.format("adaptive_target_latency_us")),
    ({"close_timeout_ms": 2**32}, RuntimeError, CONVERT_MSG.format("close_timeout_ms")),      # too wide for 32 bits
    ({"io_worker_count": 2**32}, RuntimeError, CONVERT_MSG.format("io_worker_count")),       # conversion, not range
    ({"iocp_batch_size": 1.5}, RuntimeError, CONVERT_MSG.format("iocp_batch_size")),
    ({"buffer_size": BrokenIndex()}, RuntimeError, CONVERT_MSG.format("buffer_size")),
    ({"io_uring_sqpoll": 1}, RuntimeError, CONVERT_MSG.format("io_uring_sqpoll")),
    ({"io_uring_sqpoll": "True"}, RuntimeError, CONVERT_MSG.format("io_uring_sqpoll")),
    ({"adaptive_batch": 0}, RuntimeError, CONVERT_MSG.format("adaptive_batch")),
    ({"adaptive_batch": None}, RuntimeError, CONVERT_MSG.format("adaptive_batch")),
    # per-key range checks
    ({"io_worker_count": 129}, ValueError, IO_WORKERS_MSG),
    ({"io_worker_count": U32_MAX}, ValueError, IO_WORKERS_MSG),
    ({"iocp_batch_size": 0}, ValueError, BATCH_MSG),
    ({"iocp_batch_size": 257}, ValueError, BATCH_MSG),
    ({"adaptive_target_latency_us": 0}, ValueError, LATENCY_MSG),
    ({"adaptive_target_latency_us": 10001}, ValueError, LATENCY_MSG),
    # whole-record checks
    ({"buffer_pool_max": 0}, ValueError, INVALID_MSG),
    ({"buffer_size": 0}, ValueError, INVALID_MSG),
    ({"close_timeout_ms": 0}, ValueError, INVALID_MSG),
    ({"close_timeout_ms": 30001}, ValueError, INVALID_MSG),
    ({"close_timeout_ms": U32_MAX}, ValueError, INVALID_MSG),
    ({"handle_pool_max_per_key": 0}, ValueError, INVALID_MSG),
    ({"handle_pool_max_total": 0}, ValueError, INVALID_MSG),
    ({"handle_pool_max_per_key": 4096}, ValueError, INVALID_MSG),
    ({"handle_pool_max_per_key": 100, "handle_pool_max_total": 99}, ValueError, INVALID_MSG),
    ({"io_uring_queue_depth": 0}, ValueError, INVALID_MSG),
    ({"io_uring_queue_depth": 4097}, ValueError, INVALID_MSG),
    # a valid key next to a failing one is not stored either
    ({"buffer_size": 1024, "iocp_batch_size": 0}, ValueError, BATCH_MSG),
    ({"handle_pool_max_per_key": 8, "adaptive_batch": 1}, RuntimeError, CONVERT_MSG.format("adaptive_batch")),
    ({"buffer_size": 1, "io_worker_count": 2, "close_timeout_ms": 0}, ValueError, INVALID_MSG),
])
def test_rejected_configure_raises_and_changes_nothing(tuned, options, exc_type, message):
    with pytest.raises(Exception) as exc:
        _corvane.configure(options)
    assert exc.type is exc_type
    if message is not None:
        assert str(exc.value) == message
    assert list(_corvane.get_config().items()) == list(tuned.items())


def test_broken_index_error_does_not_leak():
    with pytest.raises(Exception) as exc:
        _corvane.configure({"io_worker_count": BrokenIndex()})
    assert exc.type is RuntimeError
    # No stale error is left behind to surface in the next call.
    _corvane.configure({"io_worker_count": 4})
    assert _corvane.get_config()["io_worker_count"] == 4


@pytest.mark.parametrize("options", [
    [("buffer_size", 1)],
    (("buffer_size", 1),),
    None,
])
def test_configure_requires_a_dict(options):
    with pytest.raises(TypeError):
        _corvane.configure(options)
    assert list(_corvane.get_config().items()) == DEFAULTS


# The first failing key in the record's visiting order decides the error,
# whatever order the dictionary holds its keys in.
@pytest.mark.parametrize("items, exc_type, message", [
    ([("io_worker_count", 500), ("buffer_size", "x")], ValueError, IO_WORKERS_MSG),
    ([("handle_pool_max_per_key", "x"), ("io_worker_count", 500)], RuntimeError, None),
    ([("io_worker_count", 129), ("iocp_batch_size", 0)], ValueError, IO_WORKERS_MSG),
    ([("iocp_batch_size", 0), ("adaptive_target_latency_us", 0)], ValueError, BATCH_MSG),
    # io_uring_queue_depth is visited before iocp_batch_size
    ([("io_uring_queue_depth", -1), ("iocp_batch_size", 0)], RuntimeError, None),
    ([("iocp_batch_size", 999), ("io_uring_sqpoll", 1)], ValueError, BATCH_MSG),
    ([("adaptive_batch", "yes"), ("adaptive_target_latency_us", 0)], RuntimeError, None),
    # per-key range errors come before the whole-record check
    ([("buffer_size", 0), ("iocp_batch_size", 0)], ValueError, BATCH_MSG),
    ([("close_timeout_ms", 0), ("adaptive_target_latency_us", 20000)], ValueError, LATENCY_MSG),
    ([("handle_pool_max_per_key", 0), ("io_worker_count", 200)], ValueError, IO_WORKERS_MSG),
])
@pytest.mark.parametrize("reverse", [False, True], ids=["as-listed", "reversed"])
def test_first_failure_in_visiting_order_wins(items, exc_type, message, reverse):
    options = dict(reversed(items) if reverse else items)
    with pytest.raises(Exception) as exc:
        _corvane.configure(options)
    assert exc.type is exc_type
    if message is not None:
        assert str(exc.value) == message
    assert list(_corvane.get_config().items()) == DEFAULTS


# --- set_worker_count -----------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [
    ((0,), {}), ((1,), {}), ((8,), {}), ((128,), {}), ((True,), {}), ((Index(4),), {}),
    ((), {"count": 8}),
])
def test_set_worker_count_accepts_and_leaves_config_alone(tuned, args, kwargs):
    # The pool follows io_worker_count alone (see test_lifecycle).
    assert _corvane.set_worker_count(*args, **kwargs) is None
    assert _corvane.get_config() == tuned


@pytest.mark.parametrize("count", [129, 1000, U32_MAX])
def test_set_worker_count_out_of_range(count):
    with pytest.raises(Exception) as exc:
        _corvane.set_worker_count(count)
    assert exc.type is RuntimeError
    assert str(exc.value) == WORKER_COUNT_MSG


@pytest.mark.parametrize("count", [-1, 2**32, 1.0, "8", None])
def test_set_worker_count_rejects_non_u32(count):
    with pytest.raises(TypeError):
        _corvane.set_worker_count(count)


# --- handle-pool functions --------------------------------------------------------

def test_handle_pool_limits_are_fixed():
    assert _corvane.get_handle_pool_limits() == (64, 2048)
    assert type(_corvane.get_handle_pool_limits()) is tuple


def test_handle_pool_limits_ignore_configured_fields():
    _corvane.configure({"handle_pool_max_per_key": 8, "handle_pool_max_total": 16})
    cfg = _corvane.get_config()
    assert (cfg["handle_pool_max_per_key"], cfg["handle_pool_max_total"]) == (8, 16)
    assert _corvane.get_handle_pool_limits() == (64, 2048)


@pytest.mark.parametrize("args, kwargs", [
    ((8, 16), {}),
    ((), {"max_per_key": 8, "max_total": 16}),
    ((8,), {"max_total": 16}),
    ((0, 0), {}),
    ((U64_MAX, U64_MAX), {}),
    ((True, Index(3)), {}),
])
def test_set_handle_pool_limits_converts_and_does_nothing(tuned, args, kwargs):
    assert _corvane.set_handle_pool_limits(*args, **kwargs) is None
    assert _corvane.get_handle_pool_limits() == (64, 2048)
    assert _corvane.get_config() == tuned


@pytest.mark.parametrize("args", [
    (-1, 16),
    (8, -1),
    (2**64, 16),
    (8, 1.5),
    ("8", 16),
    (8,),
    (),
])
def test_set_handle_pool_limits_rejects_bad_arguments(args):
    with pytest.raises(TypeError):
        _corvane.set_handle_pool_limits(*args)
