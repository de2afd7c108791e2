"""Image files written by hand for the tests of the image-header reader
(the worker tasks' `detect` and the downloaded image): headers that announce
a size, with as little pixel data behind them as the test needs."""
import functools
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


def tiff(width, height, order="<", big=False, deflate=False, sizes=None, samples=1):
    """A TIFF (a BigTIFF with `big`; byte order "<" or ">") of width x height
    8-bit grey pixels, all zero, in one strip (its SamplesPerPixel said to
    be `samples`, whatever the strip holds): stored as they are, or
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
               (262, short, 1), (273, long_, 16 if big else 8), (277, short, samples), (278, long_, height),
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


# ------------------------------------------------- headers read two ways --
# Small files whose header a careless reader sizes smaller than a decoder
# decodes or allocates.

def pbm_comment_after_width(width, height, told=1):
    """A binary PBM of width x height (all white) whose width is followed
    at once by a comment holding the height: a decoder eats the character
    that ends a number, the '#' here, and reads the comment's text as the
    height; a reader that skips the comment takes `told` for it."""
    return b"P4\n%d#%d\n%d\n" % (width, height, told) + bytes((width + 7) // 8 * height)


def radiance_long_line(width, height, told=(1, 1), line=127):
    """A Radiance HDR of width x height flat (not run-length) pixels whose
    header holds a line of `line` characters (127 by default: read in pieces of 128 bytes, its
    newline makes an empty line that ends the header early, so that the next
    line is the size line).  The pixels begin with the text of an empty line
    and another size line (`told`) that a reader of whole lines takes for
    the end of the header and its size line.  A width of 8 to 32767 would be read as run-length scanlines: use
    another."""
    fake = b"\n-Y %d +X %d\n" % (told[1], told[0])
    pixels = fake + bytes(max(0, 4 * width * height - len(fake)))
    return b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + b"#" * line + b"\n-Y %d +X %d\n" % (height, width) + pixels


def exr_attribute(name, kind, value):
    """One attribute of an OpenEXR header: name, type, size, value."""
    return name + b"\0" + kind + b"\0" + struct.pack("<I", len(value)) + value


def exr_window(width, height):
    return struct.pack("<4i", 0, 0, width - 1, height - 1)


def exr_attributes(width, height):
    """The attributes that a scanline OpenEXR image of width x height
    pixels needs (one half-float channel, zip-compressed), in order."""
    return [exr_attribute(b"channels", b"chlist", b"Y\0" + struct.pack("<iBxxxii", 1, 0, 1, 1) + b"\0"),
            exr_attribute(b"compression", b"compression", b"\3"),
            exr_attribute(b"dataWindow", b"box2i", exr_window(width, height)),
            exr_attribute(b"displayWindow", b"box2i", exr_window(width, height)),
            exr_attribute(b"lineOrder", b"lineOrder", b"\0"),
            exr_attribute(b"pixelAspectRatio", b"float", struct.pack("<f", 1)),
            exr_attribute(b"screenWindowCenter", b"v2f", struct.pack("<2f", 0, 0)),
            exr_attribute(b"screenWindowWidth", b"float", struct.pack("<f", 1))]


@functools.lru_cache(maxsize=None)
def _zipped_zeros(count):
    return zlib.compress(bytes(count), 9)


def exr_file(width, height, attributes=None):
    """A scanline OpenEXR file of width x height zero pixels (blocks of 16
    rows, each zip-compressed) whose header holds `attributes` (those of
    `exr_attributes` by default)."""
    header = b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + b"".join(
        attributes or exr_attributes(width, height)) + b"\0"
    blocks = []
    for y in range(0, height, 16):
        packed = _zipped_zeros(2 * width * min(16, height - y))
        blocks.append(struct.pack("<iI", y, len(packed)) + packed)
    at = len(header) + 8 * len(blocks)
    offsets = b""
    for block in blocks:
        offsets += struct.pack("<Q", at)
        at += len(block)
    return header + offsets + b"".join(blocks)


def exr_two_data_windows(first, last):
    """A scanline OpenEXR file whose header gives dataWindow twice, `first`
    then `last` ((width, height) each): the library keeps the last.  Its
    pixels are those of the last."""
    attributes = exr_attributes(*last)
    attributes[2] = exr_attribute(b"dataWindow", b"box2i", exr_window(*first))
    attributes.append(exr_attribute(b"dataWindow", b"box2i", exr_window(*last)))
    return exr_file(*last, attributes)


@functools.lru_cache(maxsize=None)
def deflated_zeros(count):
    """`count` zero bytes, deflated."""
    packer = zlib.compressobj(9)
    chunk = bytes(1 << 20)
    left, packed = count, b""
    while left:
        packed += packer.compress(chunk[:min(left, len(chunk))])
        left -= min(left, len(chunk))
    return packed + packer.flush()


def tiff_tiled(width, height, tile, order="<"):
    """A TIFF of width x height 8-bit grey pixels in tiles of tile x tile
    pixels, each tile deflated zeros: a decoder fills a whole tile before it
    copies the image's part of it."""
    packed = deflated_zeros(tile * tile)
    across, down = -(-width // tile), -(-height // tile)
    count = across * down
    mark = b"II" if order == "<" else b"MM"
    data_at = 8
    directory_at = data_at + len(packed)
    # every tile shares the one deflated block; offsets and counts in arrays
    # after the directory when there are several
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
               (277, 3, 1, 1), (322, 4, 1, tile), (323, 4, 1, tile)]
    arrays_at = directory_at + 2 + 12 * (len(entries) + 2) + 4
    if count == 1:
        entries += [(324, 4, 1, data_at), (325, 4, 1, len(packed))]
        arrays = b""
    else:
        entries += [(324, 4, count, arrays_at), (325, 4, count, arrays_at + 4 * count)]
        arrays = struct.pack(order + "%dI" % count, *[data_at] * count) + struct.pack(
            order + "%dI" % count, *[len(packed)] * count)
    directory = struct.pack(order + "H", len(entries))
    for tag, kind, n, value in entries:
        field = struct.pack(order + ("H" if kind == 3 else "I"), value).ljust(4, b"\0")
        directory += struct.pack(order + "HHI", tag, kind, n) + field
    return mark + struct.pack(order + "HI", 42, directory_at) + packed + directory + struct.pack(order + "I", 0) + arrays


def tiff_strip(width, height, rows_per_strip, order="<"):
    """A TIFF of width x height 8-bit grey pixels in one strip whose
    RowsPerStrip is `rows_per_strip` (more than the height: a decoder may
    size its strip buffer by it), the strip deflated zeros of that many
    rows."""
    packed = deflated_zeros(width * rows_per_strip)
    mark = b"II" if order == "<" else b"MM"
    entries = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 8), (262, 3, 1), (273, 4, 8),
               (277, 3, 1), (278, 4, rows_per_strip), (279, 4, len(packed))]
    directory = struct.pack(order + "H", len(entries))
    for tag, kind, value in entries:
        field = struct.pack(order + ("H" if kind == 3 else "I"), value).ljust(4, b"\0")
        directory += struct.pack(order + "HHI", tag, kind, 1) + field
    return (mark + struct.pack(order + "HI", 42, 8 + len(packed)) + packed + directory
            + struct.pack(order + "I", 0))


def avif_small_ispe(avif, width, height):
    """An AVIF file (as an encoder wrote it) whose every 'ispe' property is
    made to say width x height, whatever its AV1 frames hold."""
    out, at = bytearray(avif), 0
    while True:
        at = out.find(b"ispe", at)
        if at < 0:
            return bytes(out)
        out[at + 8:at + 16] = struct.pack(">II", width, height)
        at += 4


def avif_sequence_size(avif, width, height):
    """An AVIF file (as OpenCV writes it: one item, in the last box,
    'mdat', whose AV1 sequence header has a reduced still-picture header)
    whose sequence header allows frames of at most width x height pixels,
    the frame's own size: its 'ispe' stays as it was."""
    def bits(data):
        return "".join(format(byte, "08b") for byte in data)

    def leb128(value):
        out = b""
        while True:
            out += bytes([(value & 0x7F) | (0x80 if value > 0x7F else 0)])
            value >>= 7
            if not value:
                return out

    mdat = avif.rindex(b"mdat") - 4
    assert struct.unpack(">I", avif[mdat:mdat + 4])[0] == len(avif) - mdat
    at = mdat + 8
    while True:  # the OBUs: header byte, size (one LEB128 byte in these), payload
        kind, size = (avif[at] >> 3) & 15, avif[at + 1]
        assert avif[at] & 0x02 and not avif[at] & 0x04 and size < 0x80
        if kind == 1:
            break
        at += 2 + size
    old = bits(avif[at + 2:at + 2 + size])
    assert old[4] == "1"  # reduced still-picture header
    width_bits, height_bits = int(old[10:14], 2) + 1, int(old[14:18], 2) + 1
    rest = old[18 + width_bits + height_bits:old.rindex("1")]  # up to the trailing bits
    new_width_bits, new_height_bits = max(1, (width - 1).bit_length()), max(1, (height - 1).bit_length())
    new = (old[:10] + format(new_width_bits - 1, "04b") + format(new_height_bits - 1, "04b")
           + format(width - 1, f"0{new_width_bits}b") + format(height - 1, f"0{new_height_bits}b") + rest + "1")
    new += "0" * (-len(new) % 8)
    payload = bytes(int(new[i:i + 8], 2) for i in range(0, len(new), 8))
    obu = avif[at:at + 1] + leb128(len(payload)) + payload
    grown = len(obu) - (2 + size)
    out = bytearray(avif[:at] + obu + avif[at + 2 + size:])
    out[mdat:mdat + 4] = struct.pack(">I", len(out) - mdat)
    # the item's extent in 'iloc' (version 0, four-byte offsets and lengths,
    # no base offset): one item, one extent, in 'mdat'
    iloc = out.index(b"iloc") + 4
    assert out[iloc] == 0 and out[iloc + 4:iloc + 6] == b"\x44\x00"
    assert struct.unpack(">H", out[iloc + 6:iloc + 8])[0] == 1 and out[iloc + 12:iloc + 14] == b"\0\1"
    length = struct.unpack(">I", out[iloc + 18:iloc + 22])[0]
    out[iloc + 18:iloc + 22] = struct.pack(">I", length + grown)
    return bytes(out)


def pfm_comment_in_a_word(width, height):
    """A grey PFM of width x height whose width word goes on with '#0': its
    decoders take no comments, so the next word is the height, while a
    reader that skips comments as in the other PNM formats takes the scale
    (1) for the height."""
    return b"Pf\n%d#0 %d\n1\n" % (width, height) + bytes(4 * width * height)


def _box(kind, body, version=None):
    """An ISO box; a full box when `version` is given (flags zero)."""
    if version is not None:
        body = bytes([version, 0, 0, 0]) + body
    return struct.pack(">I", 8 + len(body)) + kind + body


def _av1_sequence_header(width, height):
    """The OBU of a reduced still-picture AV1 sequence header (profile 0,
    level 0) whose largest frame is width x height."""
    def bits(value, count):
        return format(value, f"0{count}b")

    width_bits, height_bits = max(1, (width - 1).bit_length()), max(1, (height - 1).bit_length())
    header = ("000" + "1" + "1" + "00000" + bits(width_bits - 1, 4) + bits(height_bits - 1, 4)
              + bits(width - 1, width_bits) + bits(height - 1, height_bits) + "1")
    header += "0" * (-len(header) % 8)
    payload = bytes(int(header[i:i + 8], 2) for i in range(0, len(header), 8))
    return bytes([0x0A, len(payload)]) + payload  # type 1, with its size


def _avif_items(items, iloc_for, mdat, width=32, height=32):
    """An AVIF-branded file of `items` AV1 image items whose 'av1C' and
    'ispe' properties say width x height, its 'iloc' the body that
    `iloc_for(offset of the mdat's body)` gives, then the 'mdat'."""
    ftyp = _box(b"ftyp", b"avif" + bytes(4) + b"avifmif1miaf")
    hdlr = _box(b"hdlr", bytes(4) + b"pict" + bytes(12) + b"\0", version=0)
    pitm = _box(b"pitm", struct.pack(">H", 1), version=0)
    iinf = _box(b"iinf", struct.pack(">H", items) + b"".join(
        _box(b"infe", struct.pack(">HH", item, 0) + b"av01\0", version=2) for item in range(1, items + 1)), version=0)
    ipco = _box(b"ipco", _box(b"ispe", struct.pack(">II", width, height), version=0)
                + _box(b"av1C", bytes([0x81, 0, 0, 0]) + _av1_sequence_header(width, height)))

    def meta(data_at):
        return _box(b"meta", hdlr + pitm + iinf + _box(b"iprp", ipco) + _box(b"iloc", iloc_for(data_at), version=0),
                    version=0)

    data_at = len(ftyp) + len(meta(0)) + 8
    return ftyp + meta(data_at) + _box(b"mdat", mdat)


def avif_items_sharing_data(items, padding=100_000, shifted=False):
    """An AVIF-branded file of `items` AV1 image items whose data all lies
    in the one 'mdat' of `padding` padding OBUs (two bytes each): each item
    the whole of it, or (`shifted`) item k from the k-th OBU on.  A reader
    that walks each item's OBUs anew walks about `padding` an item.  No
    decoder makes an image of it: it holds no frame."""
    def iloc(data_at):
        # version 0, four-byte offsets and lengths, no base offset: one
        # extent an item
        skip = (lambda item: 2 * (item - 1)) if shifted else (lambda item: 0)
        return b"\x44\x00" + struct.pack(">H", items) + b"".join(
            struct.pack(">HHHII", item, 0, 1, data_at + skip(item), 2 * padding - skip(item))
            for item in range(1, items + 1))

    return _avif_items(items, iloc, b"\x7a\x00" * padding)


def avif_extents_of_no_bytes(items=10_000, extents=65_535):
    """An AVIF-branded file whose 'iloc' gives each of `items` AV1 image
    items `extents` extents whose fields take no bytes (offset, length and
    index sizes 0): a reader that goes through every extent loops items x
    extents times over no bytes."""
    def iloc(data_at):
        return b"\x00\x00" + struct.pack(">H", items) + b"".join(
            struct.pack(">HHH", item, 0, extents) for item in range(1, items + 1))

    return _avif_items(items, iloc, b"\x7a\x00" * 10)


# ---------------------------------------- headers with nothing behind them --
# Small files whose header the image-header reader sizes while a decoder
# cannot read them.

def png_bad_header_crc(width, height):
    """A PNG of 33 bytes: the signature and its header chunk, whose CRC is
    wrong."""
    data = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    crc = zlib.crc32(b"IHDR" + data) ^ 1
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", len(data)) + b"IHDR" + data + struct.pack(">I", crc)


def jpeg_without_scan(width, height):
    """A JPEG of its start, a baseline frame header (three components) and
    its end: no tables, no scan."""
    frame = struct.pack(">BHHB", 8, height, width, 3) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8\xff\xc0" + struct.pack(">H", len(frame) + 2) + frame + b"\xff\xd9"


def gif_without_pixels(width, height):
    """A GIF of 35 bytes: its screen, a comment, an image descriptor and a
    first code block of nothing, then its end."""
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0, 0, 0) + b"\x21\xfe\x05velto\x00"
            + b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02\x00\x3b")


def exr_tiled_without_offsets(width, height):
    """The header of a tiled OpenEXR image (tiles of 16 x 16) and nothing
    after it: no offset table, no tiles."""
    tiles = exr_attribute(b"tiles", b"tiledesc", struct.pack("<IIB", 16, 16, 0))
    return (b"\x76\x2f\x31\x01" + struct.pack("<I", 2 | 0x200) + b"".join(exr_attributes(width, height))
            + tiles + b"\0")
