// The workbook reader's worker (appended to the SheetJS build). It holds one workbook and answers its sheet
// names and each sheet's table markup; it has no page, no document and no access to the shell. Every answer
// repeats the number of the request it answers.
'use strict';
let book = null;
self.onmessage = (ev) => {
  const msg = ev.data || {};
  try {
    if (msg.op === 'open') {
      book = XLSX.read(new Uint8Array(msg.bytes), { type: 'array' });
      const names = book.SheetNames || [];
      if (!names.length) throw new Error('el libro no tiene hojas');
      self.postMessage({ id: msg.id, names, html: XLSX.utils.sheet_to_html(book.Sheets[names[0]], { header: '', footer: '' }) });
    } else if (msg.op === 'sheet') {
      const sheet = book && book.Sheets[msg.name];
      if (!sheet) throw new Error('hoja desconocida');
      self.postMessage({ id: msg.id, html: XLSX.utils.sheet_to_html(sheet, { header: '', footer: '' }) });
    }
  } catch (e) {
    self.postMessage({ id: msg.id, error: String(e && e.message !== undefined ? e.message : e) });
  }
};
