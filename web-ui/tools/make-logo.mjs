// Draws the product logo (256 x 256 RGBA PNG) with headless Chromium; run once, the PNG is kept in assets/.
import puppeteer from 'puppeteer-core';
const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3a9bff"/><stop offset="1" stop-color="#0a5fd6"/></linearGradient></defs>
<rect x="8" y="8" width="240" height="240" rx="56" fill="url(#g)"/>
<circle cx="114" cy="112" r="52" fill="none" stroke="#fff" stroke-width="22"/>
<path d="M152 150l44 44" stroke="#fff" stroke-width="26" stroke-linecap="round"/>
<path d="M92 112h44M114 90v44" stroke="#ffe69a" stroke-width="12" stroke-linecap="round" opacity=".9"/></svg>`;
const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
await page.setViewport({ width: 256, height: 256 });
await page.setContent('<html><body style="margin:0;background:transparent">' + svg + '</body></html>');
await page.screenshot({ path: process.argv[2] || 'assets/kelvoran.png', omitBackground: true, clip: { x: 0, y: 0, width: 256, height: 256 } });
await browser.close();
