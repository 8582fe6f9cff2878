// What the follow-up apps' tests measure beside their checks.
//
//   const ms = await primeiraPintura(t, cookies, url);   // CPU 4× slower

// The first contentful paint of `url` in a fresh page whose CPU runs four times slower.
export async function primeiraPintura(t, cookies, url) {
  const context = await t.newContext();
  await context.addCookies(cookies);
  const page = await t.newPage(context);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  await page.goto(url, { waitUntil: 'load' });
  const ms = await page.evaluate(() => new Promise((resolve) => {
    const visto = performance.getEntriesByName('first-contentful-paint')[0];
    if (visto) return resolve(visto.startTime);
    new PerformanceObserver((l) => resolve(l.getEntries()[0].startTime)).observe({ type: 'paint', buffered: true });
  }));
  await context.close();
  return ms;
}
