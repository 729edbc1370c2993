// The presentation renderer of the page: an adapter over the pptx-preview renderer that checks the package's
// ZIP directory against fixed limits before anything is inflated and each entry against its announced size
// before the renderer reads it, and draws slides as they come near the view.
// Bundled with esbuild into vendor/pptx-bundle.js; its globals are PptxViewer and PPTX_ZIP_LIMITS.
import JSZip from 'jszip';
import { init } from 'pptx-preview';

const PPTX_ZIP_LIMITS = Object.freeze({ maxEntries: 20000, maxEntryBytes: 256 * 1024 * 1024, maxTotalBytes: 512 * 1024 * 1024 });

// Refuses a package whose directory announces more entries or more inflated bytes than the limits, or one with an
// entry that inflates to more than its directory announced.
async function checkZip(bytes, limits) {
  const zip = await JSZip.loadAsync(bytes, { checkCRC32: false });
  let n = 0;
  let total = 0;
  for (const name of Object.keys(zip.files)) {
    const f = zip.files[name];
    n++;
    const size = f._data && typeof f._data.uncompressedSize === 'number' ? f._data.uncompressedSize : 0;
    if (n > limits.maxEntries) throw new Error('presentación con demasiadas entradas');
    if (size > limits.maxEntryBytes) throw new Error('entrada demasiado grande en la presentación: ' + name);
    total += size;
    if (total > limits.maxTotalBytes) throw new Error('presentación demasiado grande al descomprimir');
  }
  // The page's check that each entry inflates to no more than announced (lib/zip.js, a global of the page).
  await checkInflatedSizes(zip, 'la presentación');
}

// open(bytes, host, {zipLimits, listOptions: {windowed}, beforeAttach(el), afterAttach(el)}): draws every slide
// into host, one below the other. With windowed, a slide is drawn when its place comes within a screen of the
// view. beforeAttach sees each slide while it is still outside the document.
async function open(bytes, host, options) {
  const opts = options || {};
  const limits = opts.zipLimits || PPTX_ZIP_LIMITS;
  const data = bytes instanceof ArrayBuffer ? bytes : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  await checkZip(data, limits);
  const width = Math.max(320, Math.min(host.clientWidth || 960, 1600) - 24);
  const stage = document.createElement('div');
  const previewer = init(stage, { width, height: Math.round(width * 0.75), mode: 'list' });
  const pptx = await previewer.load(data);
  const render = previewer.htmlRender;
  const count = pptx.slides.length;
  const slots = [];
  const draw = (i) => {
    const slot = slots[i];
    if (slot.dataset.drawn) return;
    slot.dataset.drawn = '1';
    const out = document.createElement('div');
    render.wrapper = out;
    render.renderSlide(i);
    if (opts.beforeAttach) opts.beforeAttach(out);
    slot.replaceChildren(...out.childNodes);
    if (opts.afterAttach) opts.afterAttach(slot);
  };
  const port = render.renderPort || { width, height: Math.round(width * 0.5625) };
  for (let i = 0; i < count; i++) {
    const slot = document.createElement('div');
    slot.className = 'pptx-slot';
    slot.dataset.slide = String(i + 1);
    slot.style.minHeight = (port.height + 10) + 'px';
    host.appendChild(slot);
    slots.push(slot);
  }
  const windowed = opts.listOptions && opts.listOptions.windowed;
  if (windowed && typeof IntersectionObserver === 'function') {
    const io = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        io.unobserve(e.target);
        draw(slots.indexOf(e.target));
      }
    }, { root: host, rootMargin: '100% 0px' });
    for (const s of slots) io.observe(s);
    if (count) draw(0);
  } else {
    for (let i = 0; i < count; i++) draw(i);
  }
  return { slideCount: count, drawnCount: () => slots.filter((s) => s.dataset.drawn).length };
}

globalThis.PptxViewer = Object.freeze({ open });
globalThis.PPTX_ZIP_LIMITS = PPTX_ZIP_LIMITS;
