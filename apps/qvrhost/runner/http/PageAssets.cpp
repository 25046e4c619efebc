/*
 * Holds the status page's style sheet and the script that keeps the page live. The script parses
 * the JSON in the element "model", draws everything from it, then replaces the whole model on each
 * "snapshot" message of the "events" stream and draws again. Ages are reckoned on the host's
 * clock: skew is the browser's time less model.taken, so a browser 30 s ahead still shows a right
 * age. In a port's strip one unit is one second of the last hour: an outage from 600 s to 300 s
 * ago starts at x 3000 and is 300 wide, and shorter ones are widened to 8 units.
 */
#include "http/PageAssets.h"

namespace qvr::runner::http {

// Several selectors here are tied to the script by name, so a rename must be made in both. The
// classes up and down come from drawChannels, and ok, sleep and silent from contact(), which tests
// silence before sleep, so that a contact past both limits is marked silent. A command's state is
// used as its class as it stands, so a state gets a colour only if it is spelled like one of the
// selectors. The class n aligns numbers to the right. The ids state and lost belong to the lines
// the script fills with the connection's status and the count of lost events.
const char kPageStyle[] = R"css(
body{font-family:system-ui,sans-serif;margin:0.5em;color:#222;background:#fafafa}
h1{font-size:1.3em;margin:0.2em 0}h2{font-size:1.1em;margin:0.8em 0 0.3em}
.wrap{overflow-x:auto}
table{border-collapse:collapse;font-size:0.9em;min-width:100%}
th,td{border-bottom:1px solid #ddd;padding:0.25em 0.5em;text-align:left;white-space:nowrap}
th{background:#eee}td.n{text-align:right;font-variant-numeric:tabular-nums}
.up{color:#070}.down{color:#b00;font-weight:bold}
.ok{}.sleep{background:#fde6a8}.silent{background:#f7b4b4}
.answered{color:#070}.failed,.timed-out,.given-up,.interrupted{color:#b00}
.strip{display:flex;align-items:center;gap:0.5em;margin:0.2em 0}.strip svg{flex:1;height:14px}
#state{font-size:0.85em;color:#666}#lost{color:#b00}
svg.plot{width:100%;max-height:160px;background:#fff;border:1px solid #ddd}
@media (max-width:600px){body{margin:0.2em}th,td{padding:0.2em 0.3em}}
)css";

// Draws the tables, strips and plot again from each "snapshot" event; ticks the contact ages
// every second between them. Text goes in as text, never as markup.
const char kPageScript[] = R"js(
(function(){
'use strict';
var model=JSON.parse(document.getElementById('model').textContent);
var skew=Date.now()/1000-model.taken;
function now(){return Date.now()/1000-skew;}
function cell(tr,text,cls){var td=document.createElement('td');td.textContent=String(text);
 if(cls){td.className=cls;}tr.appendChild(td);return td;}
function age(last,t){if(last<0){return 'never';}var s=Math.max(0,Math.floor(t-last));
 if(s<120){return s+' s ago';}if(s<7200){return Math.floor(s/60)+' min ago';}
 if(s<172800){return Math.floor(s/3600)+' h ago';}return Math.floor(s/86400)+' d ago';}
function contact(last,t,sleep,silence){if(last<0){return 'silent';}var a=t-last;
 if(silence>0&&a>silence){return 'silent';}if(sleep>0&&a>sleep){return 'sleep';}return 'ok';}
function fill(id,rows,make){var tb=document.getElementById(id);while(tb.firstChild){tb.removeChild(tb.firstChild);}
 rows.forEach(function(r){var tr=document.createElement('tr');make(tr,r);tb.appendChild(tr);});}
function drawChannels(){fill('channels',model.channels,function(tr,c){cell(tr,c.name);
 cell(tr,c.port+' '+c.device);cell(tr,c.up?'up':'down',c.up?'up':'down');
 cell(tr,c.bytesIn+' / '+c.bytesOut,'n');cell(tr,c.framesIn+' / '+c.framesOut,'n');
 cell(tr,c.rejects,'n');cell(tr,c.open,'n');});}
function drawRtus(){var t=now();fill('rtus',model.rtus,function(tr,r){cell(tr,r.id);cell(tr,r.channel);
 var td=cell(tr,age(r.last,t),contact(r.last,t,r.sleep,model.silence));td.setAttribute('data-last',r.last);});}
function drawCommands(){fill('commands',model.commands,function(tr,c){cell(tr,c.id,'n');cell(tr,c.rtu,'n');
 cell(tr,c.channel);cell(tr,c.door);cell(tr,c.wait<0?'':c.wait+' s','n');cell(tr,c.state,c.state);});}
var NS='http://www.w3.org/2000/svg';
function svgEl(name,attrs){var e=document.createElementNS(NS,name);
 Object.keys(attrs).forEach(function(k){e.setAttribute(k,attrs[k]);});return e;}
function drawStrips(){var box=document.getElementById('strips');while(box.firstChild){box.removeChild(box.firstChild);}
 var t=model.taken;model.ports.forEach(function(p){var d=document.createElement('div');d.className='strip';
 var l=document.createElement('span');l.textContent='port '+p;d.appendChild(l);
 var s=svgEl('svg',{viewBox:'0 0 3600 10',preserveAspectRatio:'none'});
 s.appendChild(svgEl('rect',{x:0,y:0,width:3600,height:10,fill:'#cfe8cf'}));
 model.outages.forEach(function(o){if(o.port!==p){return;}var a=Math.max(o.start,t-3600);var b=o.end<0?t:o.end;
  if(b<a){return;}s.appendChild(svgEl('rect',{x:a-(t-3600),y:0,width:Math.max(b-a,8),height:10,fill:'#c33'}));});
 d.appendChild(s);box.appendChild(d);});}
function drawPlot(){var s=document.getElementById('plot');while(s.firstChild){s.removeChild(s.firstChild);}
 var w=model.replies;var top=1;w.forEach(function(v){if(v>top){top=v;}});
 s.appendChild(svgEl('line',{x1:0,y1:100,x2:500,y2:100,stroke:'#999'}));
 w.forEach(function(v,i){s.appendChild(svgEl('circle',{cx:60+i*430/Math.max(1,w.length-1),cy:100-80*v/top,r:3,fill:'#36c'}));});
 var lab=svgEl('text',{x:4,y:22,'font-size':10,fill:'#666'});lab.textContent=top+' s';s.appendChild(lab);
 var zero=svgEl('text',{x:4,y:100,'font-size':10,fill:'#666'});zero.textContent='0 s';s.appendChild(zero);}
function drawAll(){drawChannels();drawRtus();drawCommands();drawStrips();drawPlot();
 document.getElementById('state').textContent='live, '+new Date(model.taken*1000).toLocaleTimeString();}
function tick(){var t=now();document.querySelectorAll('#rtus td[data-last]').forEach(function(td){
 var last=Number(td.getAttribute('data-last'));var r=model.rtus.filter(function(x){return String(x.last)===String(last);})[0];
 td.textContent=age(last,t);if(r){td.className=contact(last,t,r.sleep,model.silence);}});}
if(typeof EventSource==='undefined'){return;}
var es=new EventSource('events');
es.addEventListener('snapshot',function(e){model=JSON.parse(e.data);skew=Date.now()/1000-model.taken;drawAll();});
es.addEventListener('lost',function(e){var n=JSON.parse(e.data).count;
 document.getElementById('lost').textContent=n+' event(s) lost: this page was too slow to follow';});
es.onerror=function(){document.getElementById('state').textContent='connection lost, retrying';};
setInterval(tick,1000);drawAll();
})();
)js";

}  // namespace qvr::runner::http
