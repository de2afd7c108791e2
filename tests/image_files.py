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


def tiff(width, height, order="<", big=False, deflate=False):
    """A TIFF (a BigTIFF with `big`; byte order "<" or ">") of width x height
    8-bit grey pixels, all zero, in one strip: stored as they are, or
    deflated (a few KB for millions of pixels)."""
    if deflate:
        packer = zlib.compressobj(9)
        row = bytes(width)
        strip = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    else:
        strip = bytes(width * height)
    short, long_ = 3, 4
    entries = [(256, long_, width), (257, long_, height), (258, short, 8), (259, short, 8 if deflate else 1),
               (262, short, 1), (273, long_, 16 if big else 8), (277, short, 1), (278, long_, height),
               (279, long_, len(strip))]
    mark = b"II" if order == "<" else b"MM"
    # header, strip, then the directory: count, entries (tag, type, count,
    # value), offset of the next directory (none)
    if big:
        head = mark + struct.pack(order + "HHHQ", 43, 8, 0, 16 + len(strip))
        count, entry, short_value, long_value, last = "Q", "HHQ", "H6x", "I4x", "Q"
    else:
        head = mark + struct.pack(order + "HI", 42, 8 + len(strip))
        count, entry, short_value, long_value, last = "H", "HHI", "H2x", "I", "I"
    directory = struct.pack(order + count, len(entries))
    for tag, kind, value in entries:
        directory += (struct.pack(order + entry, tag, kind, 1)
                      + struct.pack(order + (short_value if kind == short else long_value), value))
    return head + strip + directory + struct.pack(order + last, 0)


def jpeg2000_codestream(jp2):
    """The codestream that a JP2 file carries in its 'jp2c' box (the box is
    the last one, as OpenCV writes it)."""
    return jp2[jp2.index(b"jp2c") + 4:]
