select q'[;]' as a, nq'{--}' b from dual -- note
