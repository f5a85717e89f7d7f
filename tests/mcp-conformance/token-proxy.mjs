// The conformance scenario speaks to servers without authentication, while the endpoint
// refuses every request without a connection's token. This proxy adds the token and nothing
// else: Host and Origin pass through with only their port moved from the proxy's to the
// endpoint's, so the endpoint judges exactly the host names the scenario sent.
//
//   node token-proxy.mjs <endpoint port> <token>   (prints the proxy's port)

import http from "node:http";

const [target, token] = process.argv.slice(2);

const proxy = http.createServer((request, response) => {
  const proxyPort = String(proxy.address().port);
  const headers = { ...request.headers, authorization: `Bearer ${token}` };
  const movePort = (value) => value?.replace(new RegExp(`:${proxyPort}$`), `:${target}`);
  if (headers.host) headers.host = movePort(headers.host);
  if (headers.origin) headers.origin = movePort(headers.origin);
  const forwarded = http.request(
    { host: "127.0.0.1", port: Number(target), method: request.method, path: request.url, headers },
    (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    },
  );
  forwarded.on("error", (error) => {
    response.writeHead(502);
    response.end(String(error));
  });
  request.pipe(forwarded);
});

proxy.listen(0, "127.0.0.1", () => console.log(proxy.address().port));
