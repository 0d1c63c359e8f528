#!/usr/bin/python3
"""Makes the window's pictures into Resources/Images: the main window's background artwork
"ZevrinRazarBackGround.png" (a dark slate gradient with a faint aperture ring) and the About
picture "about.png" (the application's name and a ring on the same ground).

    scripts/make-front-end-images.py [ROOT]
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont


def ground(width, height):
    image = Image.new("RGB", (width, height))
    pixels = image.load()
    for y in range(height):
        for x in range(width):
            t = (x / width + y / height) / 2
            pixels[x, y] = (int(28 + 22 * t), int(34 + 26 * t), int(44 + 34 * t))
    return image


def ring(image, cx, cy, radius, colour):
    draw = ImageDraw.Draw(image)
    for r in range(radius - 3, radius + 1):
        draw.ellipse((cx - r, cy - r, cx + r, cy + r), outline=colour)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    folder = os.path.join(root, "Resources", "Images")
    os.makedirs(folder, exist_ok=True)

    background = ground(560, 420)
    ring(background, 470, 120, 70, (58, 68, 86))
    background.save(os.path.join(folder, "ZevrinRazarBackGround.png"), optimize=True)

    about = ground(320, 180)
    ring(about, 70, 90, 44, (120, 134, 160))
    draw = ImageDraw.Draw(about)
    try:
        font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 22)
    except OSError:
        font = ImageFont.load_default()
    draw.text((130, 76), "Zevrin Razar", fill=(224, 224, 224), font=font)
    about.save(os.path.join(folder, "about.png"), optimize=True)

    track, knob, arrow = (52, 58, 70), (150, 160, 178), (200, 206, 216)

    def part(name, size, colour, triangle=None):
        image = Image.new("RGBA", size, colour + (255,))
        if triangle:
            ImageDraw.Draw(image).polygon(triangle, fill=arrow + (255,))
        image.save(os.path.join(folder, name + ".png"), optimize=True)

    # Horizontal: 15 high; ends 8 wide, middles 1 wide; knob ends 6 wide.
    for name, size, colour in (("sbh_left", (8, 15), track), ("sbh_mid", (1, 15), track),
                               ("sbh_right", (8, 15), track), ("sbh_right_na", (8, 15), track),
                               ("sbh_leftknob", (6, 15), knob), ("sbh_midknob", (1, 15), knob),
                               ("sbh_rightknob", (6, 15), knob)):
        part(name, size, colour)
    for name, points in (("sbh_leftarrow", [(10, 3), (10, 11), (4, 7)]), ("sbh_rightarrow", [(4, 3), (4, 11), (10, 7)])):
        part(name, (15, 15), track, points)
        part(name + "_act", (15, 15), knob, points)
    # Vertical, 15 and 11 wide: ends 8 high, middles 1 high; knob ends 6 high.
    for prefix, width in (("sbv_", 15), ("sbvs_", 11)):
        for name, height, colour in (("top", 8, track), ("mid", 1, track), ("bottom", 8, track),
                                     ("bottom_na", 8, track), ("topknob", 6, knob), ("midknob", 1, knob),
                                     ("bottomknob", 6, knob)):
            part(prefix + name, (width, height), colour)
    for name, points in (("sbv_uparrow", [(3, 10), (11, 10), (7, 4)]), ("sbv_downarrow", [(3, 4), (11, 4), (7, 10)])):
        part(name, (15, 15), track, points)
        part(name + "_act", (15, 15), knob, points)


if __name__ == "__main__":
    main()
