#!/usr/bin/env python3
"""A stand-in notifications web service on 127.0.0.1 for the client's tests.

Usage: NotificationsServer.py FOLDER
Writes the port it listens on to FOLDER/port, and each request it gets to FOLDER/request-N.json
(method, path, headers, body). The path chooses the answer:
  /ok        200, a SOAP envelope whose result is "<notes/>"
  /500       500 with a SOAP fault
  /notxml    200, plain text
  /noresult  200, an envelope whose response lacks the result element
  /fault     200, an envelope with a fault in its body
  /doctype   200, a document type whose entities expand a thousandfold at each level
  /huge      200, endless bytes until the client stops reading
  /slow      answers after 30 s
  /redirect  307 to /ok
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
COUNT = [0]

ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?>'
            '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
            '<soap:Body>{}</soap:Body></soap:Envelope>')
RESULT = ('<GetZevrinNotificationsAsXmlResponse xmlns="http://notifications.invalid/">'
          '<GetZevrinNotificationsAsXmlResult>&lt;notes/&gt;</GetZevrinNotificationsAsXmlResult>'
          '</GetZevrinNotificationsAsXmlResponse>')
NO_RESULT = ('<GetZevrinNotificationsAsXmlResponse xmlns="http://notifications.invalid/">'
             '<Other>x</Other></GetZevrinNotificationsAsXmlResponse>')
FAULT = '<soap:Fault><faultcode>soap:Server</faultcode><faultstring>down</faultstring></soap:Fault>'
LAUGHS = ('<?xml version="1.0"?><!DOCTYPE soap:Envelope [<!ENTITY a "aaaaaaaaaa">'
          + ''.join('<!ENTITY {} "{}">'.format(chr(ord('b') + i), ('&' + chr(ord('a') + i) + ';') * 1000)
                    for i in range(6))
          + ']>' + ENVELOPE.format('<R xmlns="n"><GetZevrinNotificationsAsXmlResult>&g;'
                                   '</GetZevrinNotificationsAsXmlResult></R>').split('?>', 1)[1])


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length).decode('utf-8', 'replace')
        COUNT[0] += 1
        record = {'method': 'POST', 'path': self.path, 'headers': [[k, v] for k, v in self.headers.items()],
                  'body': body}
        path = os.path.join(FOLDER, 'request-{}.json'.format(COUNT[0]))
        with open(path + '.part', 'w') as out:
            json.dump(record, out)
        os.rename(path + '.part', path)
        self.answer()

    def do_GET(self):
        self.send_response(405)
        self.end_headers()

    def send(self, status, text, kind='text/xml; charset=utf-8'):
        data = text.encode('utf-8')
        self.send_response(status)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def answer(self):
        if self.path == '/ok':
            self.send(200, ENVELOPE.format(RESULT))
        elif self.path == '/500':
            self.send(500, ENVELOPE.format(FAULT))
        elif self.path == '/notxml':
            self.send(200, 'no notifications today', 'text/plain')
        elif self.path == '/noresult':
            self.send(200, ENVELOPE.format(NO_RESULT))
        elif self.path == '/fault':
            self.send(200, ENVELOPE.format(FAULT))
        elif self.path == '/doctype':
            self.send(200, LAUGHS)
        elif self.path == '/huge':
            self.send_response(200)
            self.send_header('Content-Type', 'text/xml')
            self.end_headers()
            chunk = b'<a>' * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
        elif self.path == '/slow':
            time.sleep(30)
            self.send(200, ENVELOPE.format(RESULT))
        elif self.path == '/redirect':
            self.send_response(307)
            self.send_header('Location', '/ok')
            self.send_header('Content-Length', '0')
            self.end_headers()
        else:
            self.send(404, 'not here', 'text/plain')


server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
with open(os.path.join(FOLDER, 'port.part'), 'w') as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(FOLDER, 'port.part'), os.path.join(FOLDER, 'port'))
server.serve_forever()
