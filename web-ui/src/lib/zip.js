// The directory of a ZIP package (Word, Excel and PowerPoint files are ZIP packages), read from the end of the
// bytes without inflating anything: each entry's name and its announced sizes. A package whose directory
// announces more than the limits is refused before any library inflates it. Pure functions: the page and the
// workbook worker both load this file.

const OFFICE_ZIP_LIMITS = Object.freeze({ maxEntries: 20000, maxEntryBytes: 256 * 1048576, maxTotalBytes: 512 * 1048576 });

function zipDamaged() { return new Error('paquete ZIP dañado'); }

// True when the bytes begin as a ZIP package does (a local file header).
function isZip(bytes) {
  return bytes.length >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 0x03 && bytes[3] === 0x04;
}

// [{name, size, csize}] of the central directory, in its order; at most maxEntries + 1 entries are read (the
// caller learns that there are too many without the rest being walked). Throws on a damaged directory.
function zipEntries(bytes, maxEntries) {
  const n = bytes.length;
  const u16 = (at) => {
    if (at < 0 || at + 2 > n) throw zipDamaged();
    return bytes[at] | (bytes[at + 1] << 8);
  };
  const u32 = (at) => {
    if (at < 0 || at + 4 > n) throw zipDamaged();
    return (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) + bytes[at + 3] * 0x1000000;
  };
  const u64 = (at) => u32(at) + u32(at + 4) * 0x100000000;
  // The end record: 22 bytes and a comment of at most 65,535 bytes, so it starts within that much of the end.
  let end = -1;
  for (let at = n - 22; at >= 0 && at >= n - 22 - 65535; at--) {
    if (bytes[at] === 0x50 && bytes[at + 1] === 0x4b && bytes[at + 2] === 0x05 && bytes[at + 3] === 0x06) { end = at; break; }
  }
  if (end < 0) throw zipDamaged();
  let count = u16(end + 10);
  let dirSize = u32(end + 12);
  let dirAt = u32(end + 16);
  if (count === 0xffff || dirSize === 0xffffffff || dirAt === 0xffffffff) {
    // A ZIP64 package keeps the real figures in its own end record, named by the locator just before.
    const loc = end - 20;
    if (u32(loc) !== 0x07064b50) throw zipDamaged();
    const end64 = u64(loc + 8);
    if (u32(end64) !== 0x06064b50) throw zipDamaged();
    count = u64(end64 + 32);
    dirSize = u64(end64 + 40);
    dirAt = u64(end64 + 48);
  }
  if (dirAt + dirSize > n) throw zipDamaged();
  const entries = [];
  let at = dirAt;
  while (at < dirAt + dirSize && entries.length <= maxEntries) {
    if (u32(at) !== 0x02014b50) throw zipDamaged();
    let csize = u32(at + 20);
    let size = u32(at + 24);
    const nameLen = u16(at + 28);
    const extraLen = u16(at + 30);
    const commentLen = u16(at + 32);
    const nameAt = at + 46;
    if (nameAt + nameLen + extraLen > n) throw zipDamaged();
    const name = zipName(bytes.subarray(nameAt, nameAt + nameLen));
    if (size === 0xffffffff || csize === 0xffffffff) {
      // The ZIP64 extra field holds, in this order, each of the two sizes that does not fit its 32-bit field.
      let x = nameAt + nameLen;
      const xEnd = x + extraLen;
      let found = false;
      while (x + 4 <= xEnd) {
        const id = u16(x);
        const len = u16(x + 2);
        if (id === 0x0001) {
          let f = x + 4;
          if (size === 0xffffffff) { size = u64(f); f += 8; }
          if (csize === 0xffffffff) csize = u64(f);
          found = true;
          break;
        }
        x += 4 + len;
      }
      if (!found) throw zipDamaged();
    }
    entries.push({ name, size, csize });
    at = nameAt + nameLen + extraLen + commentLen;
  }
  if (entries.length <= maxEntries && entries.length < count) throw zipDamaged();
  return entries;
}

// An entry's name as UTF-8, or byte for byte when it is not UTF-8 (names only appear in messages).
function zipName(raw) {
  let s = '';
  for (let i = 0; i < raw.length; i++) s += '%' + (raw[i] < 16 ? '0' : '') + raw[i].toString(16);
  try {
    return decodeURIComponent(s);
  } catch (e) {
    let t = '';
    for (let i = 0; i < raw.length; i++) t += String.fromCharCode(raw[i]);
    return t;
  }
}

// Throws when the package's directory announces more entries, a larger entry or more inflated bytes in all than
// the limits allow; `what` names the package in the message ("el documento", "el libro").
function checkZipLimits(bytes, limits, what) {
  const entries = zipEntries(bytes, limits.maxEntries);
  if (entries.length > limits.maxEntries) throw new Error(what + ' tiene demasiadas entradas');
  let total = 0;
  for (const e of entries) {
    if (e.size > limits.maxEntryBytes) throw new Error('entrada demasiado grande en ' + what + ': ' + e.name);
    total += e.size;
    if (total > limits.maxTotalBytes) throw new Error(what + ' es demasiado grande al descomprimir');
  }
  return entries;
}

// Makes sure that no entry of a package opened by JSZip (`zip`, from JSZip.loadAsync) inflates to more bytes than
// its directory announced, so that the limits above, read from the directory, hold for what is unpacked: JSZip
// inflates an entry whole whatever its directory says, and a directory that understates lets a file of a few
// hundred kilobytes unpack to gigabytes. Each entry is inflated once in JSZip's own chunks, which are not kept;
// the first entry that gives more bytes than announced stops the reading.
async function checkInflatedSizes(zip, what) {
  for (const name of Object.keys(zip.files)) {
    const entry = zip.files[name];
    if (entry.dir) continue;
    const announced = entry._data && typeof entry._data.uncompressedSize === 'number' ? entry._data.uncompressedSize : 0;
    await new Promise((resolve, reject) => {
      let got = 0;
      const damaged = () => reject(new Error('entrada dañada en ' + what + ': ' + name));
      const stream = entry.internalStream('uint8array');
      stream.on('data', (chunk) => {
        got += chunk.length;
        if (got > announced) {
          stream.pause();
          damaged();
        }
      });
      stream.on('error', damaged);
      stream.on('end', () => (got === announced ? resolve() : damaged()));
      stream.resume();
    });
  }
}
