"""Image files written by hand for the tests of the image-header reader
(the worker tasks' `detect` and the downloaded image): headers that announce
a size, with as little pixel data behind them as the test needs."""
import struct
import zlib


def png_bomb(width, height):
    """A PNG whose header announces width x height RGB pixels, followed by a
    few rows of its (all zero) data: what a bomb looks like up to the point
    where a decoder has allocated the whole image."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = zlib.compress(b"\0" * (3 * width + 1) * 4)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", rows) + chunk(b"IEND", b""))


def exr_header(width, height):
    """The header of an OpenEXR image of width x height pixels: magic number
    and version, then attributes (name, type, size, value) up to an empty
    name."""
    def attribute(name, kind, value):
        return name + b"\0" + kind + b"\0" + struct.pack("<I", len(value)) + value

    return (b"\x76\x2f\x31\x01" + struct.pack("<I", 2)
            + attribute(b"channels", b"chlist", b"R\0" + struct.pack("<iBxxxii", 1, 0, 1, 1) + b"\0")
            + attribute(b"compression", b"compression", b"\0")
            + attribute(b"dataWindow", b"box2i", struct.pack("<4i", 0, 0, width - 1, height - 1))
            + b"\0")


def tiff(width, height, order="<", big=False, deflate=False, sizes=None):
    """A TIFF (a BigTIFF with `big`; byte order "<" or ">") of width x height
    8-bit grey pixels, all zero, in one strip: stored as they are, or
    deflated (a few KB for millions of pixels).  `sizes`: the directory's
    ImageWidth and ImageLength entries, (tag, type, value) in that order,
    in place of one LONG entry each; the type one of the integer types (1, 3,
    4 and the signed 6, 8, 9; in a BigTIFF also 16 and the signed 17), a
    value of a signed type in two's complement."""
    if deflate:
        packer = zlib.compressobj(9)
        row = bytes(width)
        strip = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    else:
        strip = bytes(width * height)
    short, long_ = 3, 4
    if sizes is None:
        sizes = [(256, long_, width), (257, long_, height)]
    entries = list(sizes) + [(258, short, 8), (259, short, 8 if deflate else 1),
               (262, short, 1), (273, long_, 16 if big else 8), (277, short, 1), (278, long_, height),
               (279, long_, len(strip))]
    mark = b"II" if order == "<" else b"MM"
    # header, strip, then the directory: count, entries (tag, type, count,
    # value), offset of the next directory (none)
    if big:
        head = mark + struct.pack(order + "HHHQ", 43, 8, 0, 16 + len(strip))
        count, entry, last = "Q", "HHQ", "Q"
    else:
        head = mark + struct.pack(order + "HI", 42, 8 + len(strip))
        count, entry, last = "H", "HHI", "I"
    directory = struct.pack(order + count, len(entries))
    value_codes = {1: "B", 3: "H", 4: "I", 6: "B", 8: "H", 9: "I", 16: "Q", 17: "Q"}
    for tag, kind, value in entries:
        # the value at the start of the entry's value field
        code = value_codes[kind]
        value_field = struct.pack(order + code, value % (1 << 8 * struct.calcsize(code))).ljust(8 if big else 4, b"\0")
        directory += struct.pack(order + entry, tag, kind, 1) + value_field
    return head + strip + directory + struct.pack(order + last, 0)


def jpeg2000_codestream(jp2):
    """The codestream that a JP2 file carries in its 'jp2c' box (the box is
    the last one, as OpenCV writes it)."""
    return jp2[jp2.index(b"jp2c") + 4:]
