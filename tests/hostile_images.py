"""Small files that make an image decoder allocate far more than their
header tells the image-header reader: each announces (to the reader) an
image well within a bound of 1,000,000 pixels, while the decoder that reads
it sets out to fill hundreds of megabytes or more; one takes the decoder
far longer than its size tells.  Made at test time."""
import functools
import struct
import subprocess
import sys
import zlib

from image_files import exr_two_data_windows

# The bound the files are made for, and what a decoder may fill for them.
BOUND = 1_000_000


def pbm_comment_height(width=16384, height=16384, rows=8192):
    """A binary PBM whose width is followed by '#' at once: the decoder's
    number reader eats the '#' and reads the "comment" as the height
    (`height`), while a reader that skips comments takes the next number (1).
    `rows` rows of bits follow (half the decoder's image)."""
    head = b"P4\n%d#%d\n1\n" % (width, height)
    return head + bytes(width // 8 * rows)


def _rle_component(width, literal=b""):
    """One component of a scanline in Radiance's run-length encoding:
    `literal` as a literal run, then runs of at most 127 equal bytes."""
    out = bytes((len(literal),)) + literal if literal else b""
    left = width - len(literal)
    while left:
        n = min(left, 127)
        out += bytes((128 + n, 0x80))
        left -= n
    return out


def hdr_split_line(width=16384, height=16384, scanlines=4000):
    """A Radiance HDR with a header line of 127 characters: read in pieces of
    128 bytes, its newline comes alone, as the empty line that ends the
    header, and the next line becomes the size line (`width` x `height`),
    a piece of 127 characters itself, after which the run-length coded
    scanlines begin.  Read as whole lines, the header goes on to the first
    empty line, which the first scanline holds in a literal run, with a
    size line of 1 x 1."""
    long_line = b"#" + b"x" * 126 + b"\n"
    size_line = (b"-Y %d +X %d" % (height, width)).ljust(127, b" ")
    start = bytes((2, 2, width >> 8, width & 0xFF))
    first = start + _rle_component(width, b"\n\n-Y 1 +X 1\n") + _rle_component(width) * 3
    other = start + _rle_component(width) * 4
    head = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + long_line + size_line
    return head + first + other * (scanlines - 1)


def tiff_big_tile(tile=16368):
    """A TIFF of 1 x 1 grey pixel stored in one tile of `tile` x `tile`
    pixels, deflated zeros: the size is right, and the decoder fills the
    whole tile."""
    packer = zlib.compressobj(9)
    row = bytes(tile) * 64
    data = b"".join(packer.compress(row) for _ in range(tile // 64)) + packer.compress(bytes(tile) * (tile % 64))
    data += packer.flush()
    short, long_ = 3, 4
    entries = [(256, long_, 1), (257, long_, 1), (258, short, 8), (259, short, 8), (262, short, 1),
               (277, short, 1), (322, long_, tile), (323, long_, tile), (324, long_, 8),
               (325, long_, len(data))]
    head = b"II" + struct.pack("<HI", 42, 8 + len(data))
    directory = struct.pack("<H", len(entries))
    for tag, kind, value in entries:
        code = "H" if kind == short else "I"
        directory += struct.pack("<HHI", tag, kind, 1) + struct.pack("<" + code, value).ljust(4, b"\0")
    return head + data + directory + struct.pack("<I", 0)


# Made in a process of its own: the encoder needs about 2.5 GB for the frame.
_AVIF = """
import sys, cv2, numpy as np
ok, data = cv2.imencode(".avif", np.zeros((%d, %d, 3), np.uint8), [cv2.IMWRITE_AVIF_SPEED, 10])
sys.stdout.buffer.write(data.tobytes())
"""


@functools.lru_cache(maxsize=None)
def avif_small_ispe(frame=16384, told=16):
    """An AVIF whose 'ispe' box says `told` x `told` while its AV1 frame is
    `frame` x `frame` (zeros, a few KB)."""
    out = subprocess.run([sys.executable, "-c", _AVIF % (frame, frame)], capture_output=True, check=True,
                         timeout=300)
    data = bytearray(out.stdout)
    at = data.index(b"ispe") + 8  # past the box type, version and flags
    assert struct.unpack(">II", data[at:at + 8]) == (frame, frame)
    data[at:at + 8] = struct.pack(">II", told, told)
    return bytes(data)


def exr_two_windows():
    """An OpenEXR whose header gives dataWindow twice, 1 x 1 first and
    12288 x 12288 last (the library keeps the last), with the blocks of the
    last: zeros, 0.9 MB."""
    return exr_two_data_windows((1, 1), (12288, 12288))


# name: (generator, the session image's decoder reads it, the worker's does)
HOSTILE = {
    "comment-height.pbm": (pbm_comment_height, True, True),
    "split-line.hdr": (hdr_split_line, True, True),
    "big-tile.tif": (tiff_big_tile, True, True),
    "small-ispe.avif": (avif_small_ispe, True, False),
    "two-windows.exr": (exr_two_windows, False, True),
}


def jpeg_repeated_scans(side=1000, scans=300_000):
    """A progressive JPEG of side x side pixels (a valid image) whose honest
    scans are followed by `scans` copies of one scan of 12 bytes: an AC scan
    of the luma whose one Huffman code is a run of empty blocks covering
    them all.  The decoder walks every block once a scan (about 0.1 ms at
    this size): 300,000 scans take it half a minute or more."""
    import cv2
    import numpy as np

    pixels = np.zeros((side, side, 3), np.uint8)
    pixels[::7, ::5] = 200
    data = cv2.imencode(".jpg", pixels, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])[1].tobytes()
    # An AC table (class 1, id 3) of one symbol, 0xd0: a run of 2^13 blocks
    # and more, told in 13 bits, coded as the bit 0.
    dht = b"\xff\xc4" + struct.pack(">H", 2 + 1 + 16 + 1) + b"\x13" + bytes([1] + [0] * 15) + b"\xd0"
    bits = "0" + format(((side + 7) // 8) ** 2 - (1 << 13), "013b")
    bits += "1" * (-len(bits) % 8)
    # one component (the luma, id 1) with AC table 3, coefficients 1 to 63
    scan = b"\xff\xda" + struct.pack(">H", 8) + b"\x01\x01\x03\x01\x3f\x00" + int(bits, 2).to_bytes(2, "big")
    return data[:-2] + dht + scan * scans + b"\xff\xd9"
