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


if __name__ == "__main__":
    main()
