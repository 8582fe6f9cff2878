#pragma once
// A GTA consultation page for the reader and the GTA routes.

namespace test_support {

// A consultation page as the portals draw it: labels and values in
// neighbouring cells, accents as entities and as they are.
inline constexpr const char* kPage = R"(<html><head><title>Consulta GTA</title>
<script>var x = "<td>Nome:</td>";</script><style>td { color: red }</style></head><body>
<h1>Guia de Tr&acirc;nsito Animal</h1>
<table>
<tr><td>N&ordm; GTA:</td><td>12345678</td></tr>
<tr><td>S&eacute;rie:</td><td>K</td></tr>
<tr><td>Proced&ecirc;ncia:</td><td></td></tr>
<tr><td>Nome:</td><td>Jos&eacute; da&nbsp;Silva</td></tr>
<tr><td>Estabelecimento:</td><td>Fazenda Boa   Vista</td></tr>
<tr><td>Munic&iacute;pio:</td><td>Feira de Santana</td></tr>
<tr><td>Destino:</td><td></td></tr>
<tr><td>Nome:</td><td>Frigor&iacute;fico Tavernil</td></tr>
<tr><td>Estabelecimento:</td><td>Matadouro Central</td></tr>
<tr><td>Esp&eacute;cie:</td><td>BOVINOS</td></tr>
<tr><td>Finalidade:</td><td>Abate</td></tr>
</table></body></html>)";

}  // namespace test_support
