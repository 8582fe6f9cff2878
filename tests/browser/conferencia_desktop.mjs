// The conference app on a desktop's own server: "Registros" shows today's
// records of the program folder, marked when weighed, and none of another day.
//   node conferencia_desktop.mjs <base> <shots> <chromium> <data folder> <session_token> <session>
import { openBrowser, eventually } from './browser_kit.mjs';

const [base, , executablePath, , sessionToken, sessionCookie] = process.argv.slice(2);
const t = await openBrowser(executablePath);
const { check } = t;
const context = await t.newContext();
await context.addCookies([
  { name: 'session_token', value: sessionToken, url: base, httpOnly: true },
  { name: 'session', value: sessionCookie, url: base, httpOnly: true },
]);
const page = await t.newPage(context);
const resposta = await page.goto(base + '/balanca/conferencia/', { waitUntil: 'domcontentloaded' });
check(resposta.status() === 200, 'página: ' + resposta.status());
await page.getByRole('tab', { name: 'Registros' }).click();
const registros = page.locator('.registro');
check(await eventually(async () => (await registros.count()) === 1), 'só o registro de hoje: ' +
  (await registros.allTextContents()));
check(await registros.first().getByText('Pesado', { exact: true }).isVisible(), '640 Pesado');
check((await page.locator('.registro', { hasText: 'Ferro 555' }).count()) === 0, 'registro de outro dia fora');
await t.finish();
