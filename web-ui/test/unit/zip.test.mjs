import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { loadLib } from './load.mjs';
import { announceSize } from '../fixtures/make-package.mjs';

const require = createRequire(import.meta.url);
const JSZip = require('../../node_modules/jszip');
const L = loadLib();

async function pkg(files, comment) {
  const z = new JSZip();
  for (const [name, text] of Object.entries(files)) z.file(name, text, { createFolders: false });
  return new Uint8Array(await z.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE', comment }));
}
const plain = (x) => JSON.parse(JSON.stringify(x));
const LIMITS = { maxEntries: 3, maxEntryBytes: 1000, maxTotalBytes: 1500 };

test('the directory of a package lists every entry with its announced sizes, without inflating', async () => {
  const bytes = await pkg({ 'word/document.xml': 'a'.repeat(800), 'ñandú.txt': 'x' }, 'a comment at the end');
  const entries = plain(L.zipEntries(bytes, 10));
  assert.deepEqual(entries.map((e) => [e.name, e.size]), [['word/document.xml', 800], ['ñandú.txt', 1]]);
  assert.ok(entries[0].csize < 800);
  assert.equal(L.isZip(bytes), true);
  assert.equal(L.isZip(new Uint8Array([0xd0, 0xcf, 0x11, 0xe0])), false, 'an old binary workbook is no ZIP');
});

test('a package is refused for what its directory announces', async () => {
  const ok = await pkg({ a: 'a'.repeat(700), b: 'b'.repeat(700) });
  assert.equal(L.checkZipLimits(ok, LIMITS, 'el documento').length, 2);
  const cases = [
    [await pkg({ a: '1', b: '2', c: '3', d: '4' }), 'el documento tiene demasiadas entradas'],
    [announceSize(ok, 'b', 5000), 'entrada demasiado grande en el documento: b'],
    [await pkg({ a: 'a'.repeat(900), b: 'b'.repeat(900) }), 'el documento es demasiado grande al descomprimir'],
    // A size past 4 GiB cannot be written in 32 bits: it stands in the ZIP64 field, which is read.
    [announceSize(ok, 'a', 0xffffffff), 'paquete ZIP dañado'],
  ];
  for (const [bytes, message] of cases) assert.throws(() => L.checkZipLimits(new Uint8Array(bytes), LIMITS, 'el documento'), { message });
});

test('ZIP64 sizes are read from the extra field', async () => {
  // An entry whose 32-bit size fields say "see the extra field", and the field holding 5 GiB and 10 bytes.
  const bytes = Buffer.from(await pkg({ big: 'x' }));
  const at = bytes.indexOf(Buffer.from([0x50, 0x4b, 0x01, 0x02]));
  const extra = Buffer.alloc(20);
  extra.writeUInt16LE(1, 0);
  extra.writeUInt16LE(16, 2);
  extra.writeUInt32LE(0x40000000, 4);
  extra.writeUInt32LE(1, 8);
  extra.writeUInt32LE(10, 12);
  const nameLen = bytes.readUInt16LE(at + 28);
  const oldExtra = bytes.readUInt16LE(at + 30);
  const head = Buffer.from(bytes.subarray(0, at + 46 + nameLen));
  head.writeUInt32LE(0xffffffff, at + 20);
  head.writeUInt32LE(0xffffffff, at + 24);
  head.writeUInt16LE(extra.length, at + 30);
  const tail = Buffer.from(bytes.subarray(at + 46 + nameLen + oldExtra));
  // The end record follows the directory: its size grows by what the extra field adds.
  tail.writeUInt32LE(tail.readUInt32LE(tail.length - 22 + 12) + extra.length - oldExtra, tail.length - 22 + 12);
  const z64 = new Uint8Array(Buffer.concat([head, extra, tail]));
  assert.deepEqual(plain(L.zipEntries(z64, 10)), [{ name: 'big', size: 5 * 2 ** 30, csize: 10 }]);
  assert.throws(() => L.checkZipLimits(z64, LIMITS, 'el libro'), { message: 'entrada demasiado grande en el libro: big' });
});

test('damaged directories are errors, never reads outside the bytes', async () => {
  const ok = await pkg({ a: 'hola', b: 'adiós' });
  const end = ok.length - 22;
  const withEnd = (edit) => { const b = Buffer.from(ok); edit(b); return new Uint8Array(b); };
  const cases = [
    new Uint8Array(0),
    new Uint8Array([0x50, 0x4b, 0x03, 0x04]),
    ok.subarray(0, ok.length - 30),
    withEnd((b) => b.writeUInt32LE(ok.length, end + 16)),
    withEnd((b) => b.writeUInt32LE(0xfffffff0, end + 12)),
    withEnd((b) => b.writeUInt16LE(9, end + 10)),
    withEnd((b) => b.writeUInt32LE(0, b.indexOf(Buffer.from([0x50, 0x4b, 0x01, 0x02])))),
  ];
  for (const [i, bytes] of cases.entries()) assert.throws(() => L.zipEntries(bytes, 10), { message: 'paquete ZIP dañado' }, 'case ' + i);
});

// A directory that understates what an entry inflates to: the entry is refused as soon as it gives more bytes than
// announced; one that gives fewer is refused at its end; honest packages (deflated and stored entries, empty ones,
// folders) pass.
test('each entry must inflate to the size its directory announced', async () => {
  const big = 'a'.repeat(3 * 1024 * 1024);
  const honest = await pkg({ 'word/document.xml': 'hola '.repeat(1000), 'vacío.txt': '', 'word/media/': null });
  const stored = new Uint8Array(await (() => {
    const z = new JSZip();
    z.file('a.bin', 'x'.repeat(5000));
    return z.generateAsync({ type: 'nodebuffer', compression: 'STORE' });
  })());
  const cases = [
    [honest, null],
    [stored, null],
    [announceSize(await pkg({ 'word/document.xml': big, 'b.xml': 'b' }), 'word/document.xml', 1000), 'entrada dañada en el documento: word/document.xml'],
    [announceSize(await pkg({ 'a.xml': 'a', 'word/document.xml': big }), 'word/document.xml', big.length - 1), 'entrada dañada en el documento: word/document.xml'],
    [announceSize(await pkg({ 'word/document.xml': 'hola' }), 'word/document.xml', 5), 'entrada dañada en el documento: word/document.xml'],
    [announceSize(stored, 'a.bin', 4999), 'entrada dañada en el documento: a.bin'],
  ];
  for (const [bytes, want] of cases) {
    const zip = await JSZip.loadAsync(bytes, { checkCRC32: false });
    const got = await L.checkInflatedSizes(zip, 'el documento').then(() => null, (e) => e.message);
    assert.equal(got, want);
  }
});
