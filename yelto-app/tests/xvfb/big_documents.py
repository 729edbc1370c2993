"""Large documents made on the spot for the window tests and benchmarks: a PDF of many pages of text,
an HTML page of many paragraphs, and a Word package whose document part is large. Each holds `word`
on its first page (or paragraph) and near its end."""
import zipfile


def write_pdf(path, size, word, text_pages=None):
    """A PDF of about `size` bytes: pages of plain text (Helvetica), `word` on the first and the last.
    With `text_pages`, only that many pages, the rest of the size being a stream no page uses: a file as
    large for a viewer to take in, whose text a reader gets in a moment even on a busy machine."""
    line = "Linea de relleno de un informe largo con texto corriente para ocupar la pagina. "
    body = "".join("(%s) Tj T* " % line for _ in range(40))
    per_page = len(body) + 200
    pages = max(2, size // per_page)
    if text_pages is not None:
        pages = max(2, min(pages, text_pages))
    objects = []
    objects.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    kids = " ".join("%d 0 R" % (4 + 2 * i) for i in range(pages))
    objects.append(("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages)).encode())
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for i in range(pages):
        text = body if 0 < i < pages - 1 else "(%s) Tj T* " % word + body
        stream = ("BT /F1 9 Tf 11 TL 40 800 Td %s ET" % text).encode()
        objects.append(("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                        "/Resources << /Font << /F1 3 0 R >> >> >>" % (5 + 2 * i)).encode())
        objects.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    padding = size - pages * per_page
    if text_pages is not None and padding > 0:
        objects.append(b"<< /Length %d >>\nstream\n" % padding + b"%" * padding + b"\nendstream")
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, obj in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + obj + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def write_html(path, size, word):
    """An HTML page of about `size` bytes: paragraphs and small tables, `word` in the first and the last."""
    para = ("<p>Parrafo de relleno de una pagina larga, con <b>texto</b> y <a href=\"#a\">enlaces</a> "
            "que el navegador tiene que componer.</p>\n"
            "<table><tr><td>uno</td><td>dos</td><td>tres</td></tr></table>\n")
    n = max(2, size // len(para))
    with open(path, "w") as f:
        f.write("<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title></head><body>\n" % word)
        f.write("<p>%s al principio</p>\n" % word)
        f.write(para * n)
        f.write("<p>%s al final</p>\n</body></html>\n" % word)


def write_docx(path, part_size, word):
    """A Word package whose word/document.xml is about `part_size` bytes of paragraphs."""
    para = ("<w:p><w:r><w:t xml:space=\"preserve\">Parrafo de relleno de un documento largo con texto corriente "
            "para que su parte crezca.</w:t></w:r></w:p>")
    n = max(2, part_size // len(para))
    first = "<w:p><w:r><w:t>%s al principio</w:t></w:r></w:p>" % word
    last = "<w:p><w:r><w:t>%s al final</w:t></w:r></w:p>" % word
    doc = ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           first + para * n + last + "<w:sectPr/></w:body></w:document>")
    types = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
             "content-types\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
             "relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName="
             "\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml."
             "document.main+xml\"/></Types>")
    rels = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
            "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
            "officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", types)
        z.writestr("_rels/.rels", rels)
        z.writestr("word/document.xml", doc)
