"""Writes CJK PDFs with ReportLab's CID fonts (Debian's python3-reportlab), as a second maker of the
documents whose text needs poppler's data: the fonts are not embedded and have no ToUnicode map, only
a predefined character map of their collection.

Usage: script_documents.py <directory>; writes chinese-with-latin.pdf, chinese.pdf, japanese.pdf and
korean.pdf.
"""
import os
import sys

import reportlab.rl_config

# Page contents Flate-compressed alone: ReportLab's default ASCII85 before Flate is a chain of filters,
# which the reader refuses.
reportlab.rl_config.useA85 = 0

from reportlab.pdfbase import pdfmetrics  # noqa: E402
from reportlab.pdfbase.cidfonts import UnicodeCIDFont  # noqa: E402
from reportlab.pdfgen import canvas  # noqa: E402

DOCUMENTS = {
    "chinese-with-latin.pdf": ("STSong-Light", "中文字符的排版系统", True),
    "chinese.pdf": ("STSong-Light", "中文字符的排版系统", False),
    "japanese.pdf": ("HeiseiMin-W3", "日本語の文書です", False),
    "korean.pdf": ("HYSMyeongJo-Medium", "한국어 문서입니다", False),
}


def main(directory):
    for face, _, _ in DOCUMENTS.values():
        pdfmetrics.registerFont(UnicodeCIDFont(face))
    for name, (face, text, latin) in DOCUMENTS.items():
        page = canvas.Canvas(os.path.join(directory, name), invariant=1)
        if latin:
            page.setFont("Helvetica", 12)
            page.drawString(72, 760, "Latin line")
        page.setFont(face, 14)
        page.drawString(72, 730, text)
        page.showPage()
        page.save()


if __name__ == "__main__":
    main(sys.argv[1])
