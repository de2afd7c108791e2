"""Text boxes put into reading order, checked against a plain reference."""
import numpy as np
import pytest

from velto.computer_vision.ocr import on_same_line, segment_lines


def box(left, top, right, bottom):
    """Corners top-left, top-right, bottom-right, bottom-left."""
    return [[left, top], [right, top], [right, bottom], [left, bottom]]


def reference_same_line(one, two):
    s1, e1, s2, e2 = one[0][1], one[2][1], two[0][1], two[2][1]
    return (s2 <= e1 and s2 >= s1) or (e2 <= e1 and e2 >= s1) or (e2 >= e1 and s2 <= s1)


def reference(group):
    """Reading order as the algorithm states it, with stable sorts so ties
    keep their order."""
    ordered = group[np.argsort(group[:, 0, 1], kind="stable")]
    if len(ordered) < 2:
        return ordered
    result = np.zeros(ordered.shape)
    i = 0
    while i < len(ordered):
        line = []
        for j in range(i + 1, len(ordered)):
            if reference_same_line(ordered[i], ordered[j]):
                line += [k for k in (i, j) if k not in line]
        line = line or [i]
        boxes = ordered[line]
        result[i:line[-1] + 1] = boxes[np.argsort(boxes[:, 0, 0], kind="stable")]
        i = line[-1] + 1
    return result


# name: (boxes, order of the input's boxes in the result)
CASES = {
    "side by side, right one first": ([box(50, 0, 90, 10), box(0, 0, 40, 10)], [1, 0]),
    "one above the other with a gap": ([box(0, 20, 40, 30), box(0, 0, 40, 10)], [1, 0]),
    "top touching the line's bottom joins": ([box(60, 10, 90, 20), box(0, 0, 40, 10)], [1, 0]),
    "chain: c overlaps b but starts below a": ([box(0, 0, 10, 10), box(20, 5, 30, 15), box(5, 12, 15, 22)], [0, 1, 2]),
    "tall box takes boxes above one another": ([box(0, 0, 10, 100), box(50, 10, 60, 20), box(20, 60, 30, 70)],
                                               [0, 2, 1]),
    "tall box after a short one joins it": ([box(30, 0, 40, 10), box(0, 10, 20, 90), box(60, 12, 70, 20)],
                                            [1, 0, 2]),
    "box overlapping the tall one but below the short one": (
        [box(30, 0, 40, 10), box(0, 5, 20, 90), box(60, 40, 70, 50)], [1, 0, 2]),
    "two lines of words": ([box(70, 41, 90, 50), box(0, 40, 30, 52), box(40, 2, 60, 11), box(0, 0, 30, 12),
                            box(35, 41, 60, 51)], [3, 2, 1, 4, 0]),
}


class TestSegmentLines:
    @pytest.mark.parametrize("name", CASES)
    def test_cases(self, name):
        boxes, order = CASES[name]
        group = np.array(boxes, dtype=np.float32)
        result = segment_lines(group)
        assert result.dtype == np.float64 and result.shape == group.shape
        np.testing.assert_array_equal(result, group[order])
        np.testing.assert_array_equal(result, reference(group))

    @pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint16, np.float16, np.float32, np.float64,
                                       np.longdouble, bool])
    def test_any_real_number_type_gives_floats(self, dtype):
        group = np.array([box(5, 0, 9, 1), box(0, 0, 4, 1), box(0, 3, 4, 4)]).astype(dtype)
        result = segment_lines(group)
        assert result.dtype == np.float64
        np.testing.assert_array_equal(result, reference(group))

    def test_random_groups_match_the_reference(self):
        rng = np.random.default_rng(7)
        for _ in range(300):
            n = int(rng.integers(2, 12))
            left, top = rng.integers(0, 60, n), rng.integers(0, 60, n)
            width, height = rng.integers(1, 30, n), rng.integers(0, 25, n)
            group = np.array([box(l, t, l + w, t + h) for l, t, w, h in zip(left, top, width, height)],
                             dtype=np.int64)
            np.testing.assert_array_equal(segment_lines(group), reference(group))

    @pytest.mark.parametrize("group", [np.zeros((0, 4, 2), np.int16), np.array([box(1, 2, 3, 4)], np.float32)])
    def test_fewer_than_two_boxes_come_back_as_a_new_group_of_the_input_type(self, group):
        result = segment_lines(group)
        assert result.dtype == group.dtype and result is not group
        np.testing.assert_array_equal(result, group)

    def test_the_input_is_left_alone(self):
        group = np.array([box(50, 0, 90, 10), box(0, 0, 40, 10)], dtype=np.float64)
        before = group.copy()
        segment_lines(group)
        np.testing.assert_array_equal(group, before)

    def test_a_non_contiguous_view_is_read_as_it_looks(self):
        wide = np.array([box(50, 0, 90, 10), box(0, 0, 40, 10), box(0, 20, 9, 30)] * 2)
        view = wide[::2]
        np.testing.assert_array_equal(segment_lines(view), reference(view))

    def test_nan_coordinates_sort_last(self):
        nan = np.nan
        group = np.array([box(nan, nan, 5, nan), box(nan, 0, 5, 10), box(3, 0, 8, 10), box(0, 30, 5, 40)])
        result = segment_lines(group)
        np.testing.assert_array_equal(result, group[[2, 1, 3, 0]])
        np.testing.assert_array_equal(result, reference(group))

    @pytest.mark.parametrize("boxes, written, slots", [
        # The first box's top lies below its bottom: the second box stays
        # out of its line, the third joins it.
        ([box(0, 0, 10, -10), box(20, 0, 30, -20), box(40, 0, 50, 5)], 2, 3),
        # A box with an undefined top joins through its bottom.
        ([box(0, 0, 10, 10), box(0, 30, 5, 40), box(0, np.nan, 5, 5)], 2, 3),
    ])
    def test_a_line_that_skips_a_position_raises_before_writing(self, boxes, written, slots):
        group = np.array(boxes, dtype=np.float64)
        with pytest.raises(ValueError, match=rf"could not broadcast input array from shape \({written},4,2\) "
                                             rf"into shape \({slots},4,2\)"):
            segment_lines(group)
        with pytest.raises(ValueError):
            reference(group)  # numpy refuses the same write

    @pytest.mark.parametrize("bad, error", [
        (np.zeros((3, 4)), ValueError),
        (np.zeros((2, 3, 2)), ValueError),
        (np.zeros((2, 4, 3)), ValueError),
        (np.zeros((2, 4, 2), dtype=complex), TypeError),
        (np.array([[["a", "b"]] * 4] * 2), TypeError),
        ([[[0, 0]] * 4] * 2, TypeError),
    ])
    def test_bad_groups(self, bad, error):
        with pytest.raises(error):
            segment_lines(bad)


class TestOnSameLine:
    @pytest.mark.parametrize("one, two, same", [
        (box(0, 0, 9, 10), box(0, 0, 9, 10), True),          # identical
        (box(0, 0, 9, 10), box(0, 11, 9, 20), False),        # entirely below
        (box(0, 0, 9, 10), box(0, 10, 9, 20), True),         # touching
        (box(0, 5, 9, 10), box(0, 0, 9, 6), True),           # bottom within
        (box(0, 5, 9, 10), box(0, 0, 9, 20), True),          # covering
        (box(0, 5, 9, 10), box(0, 0, 9, 4), False),          # entirely above
        (box(0, np.nan, 9, 10), box(0, 0, 9, 20), False),    # NaN compares false
    ])
    def test_spans(self, one, two, same):
        for a, b in ((one, two), (np.array(one), np.array(two))):
            assert on_same_line(a, b) is same
        assert on_same_line(box_two=two, box_one=one) is same
